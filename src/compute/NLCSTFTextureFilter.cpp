#include "compute/NLCSTFTextureFilter.h"

#include "compute/NLCStatisticsBasicTextureConsumer.h"
#include "compute/NLCStatisticsHistogramMedianTextureConsumer.h"
#include "compute/PointFilterKernels.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"

#include <cmath>

namespace nl {

namespace {

using device::float4;

// Limits to [0, 1]; NaN gives 0.
float unitClamp(float v) {
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

} // namespace

NLCDisplaySettings NLCDisplaySettings::fromDefaults(const UserDefaults& defaults) {
    return {defaults.integerForKey(QStringLiteral("STFType"))};
}

NLCSTFTextureFilter::Parameters NLCSTFTextureFilter::identity() {
    return {float4{0, 0, 0, 0}, float4{1, 1, 1, 0}, float4{0.5f, 0.5f, 0.5f, 0}, float4{0, 0, 0, 0},
            float4{1, 1, 1, 0}};
}

NLCSTFTextureFilter::Parameters NLCSTFTextureFilter::automaticParameters(float4 min, float4 max,
                                                                         float4 hmedian, float4 hmad, float B,
                                                                         float C, bool link) {
    Parameters p{};
    float med[3], mad[3];
    bool inverted[3];
    for (int c = 0; c < 3; ++c) {
        const float range = max[c] - min[c];
        med[c] = range != 0 ? (hmedian[c] - min[c]) / range : 0.5f;
        mad[c] = range != 0 ? hmad[c] : 0.0f;
    }
    const bool allInverted = med[0] + med[1] + med[2] > 1.5f;
    for (int c = 0; c < 3; ++c) {
        const float range = max[c] - min[c];
        inverted[c] = link ? allInverted : med[c] > 0.5f;
        p.s[c] = inverted[c] || mad[c] == 0 ? 0.0f : min[c] + range * unitClamp(med[c] + C * mad[c]);
        p.h[c] = !inverted[c] || mad[c] == 0 ? 1.0f : min[c] + range * unitClamp(med[c] - C * mad[c]);
        p.m[c] = inverted[c] ? midtonesTransfer(p.h[c] - med[c], B) : midtonesTransfer(B, med[c] - p.s[c]);
    }
    if (link) {
        for (float4* v : {&p.s, &p.h, &p.m}) {
            const float mean = ((*v)[0] + (*v)[1] + (*v)[2]) / 3.0f;
            *v = float4{mean, mean, mean, mean};
        }
    }
    p.l = float4{0, 0, 0, 0};
    p.r = float4{1, 1, 1, 0};
    return p;
}

NLCSTFTextureFilter::NLCSTFTextureFilter(std::shared_ptr<NLCContext> context, bool gray)
    : NLCTextureFilter(gray ? QStringLiteral("stf_gray") : QStringLiteral("stf"), std::move(context),
                       "NLCSTFTextureFilter"),
      m_gray(gray) {}

std::shared_ptr<NLCSTFTextureFilter> NLCSTFTextureFilter::initWithContext(std::shared_ptr<NLCContext> context,
                                                                          std::int64_t stfType) {
    auto filter = make<NLCSTFTextureFilter>(std::move(context));
    if (filter)
        filter->setSTFType(stfType);
    return filter;
}

std::shared_ptr<NLCSTFTextureFilter>
NLCSTFTextureFilter::initGrayWithContext(std::shared_ptr<NLCContext> context, std::int64_t stfType) {
    auto filter = make<NLCSTFTextureFilter>(std::move(context), true);
    if (filter)
        filter->setSTFType(stfType);
    return filter;
}

std::shared_ptr<NLCSTFTextureFilter>
NLCSTFTextureFilter::initManualWithContext(std::shared_ptr<NLCContext> context, float4 s, float4 h, float4 m,
                                           float4 l, float4 r) {
    auto filter = make<NLCSTFTextureFilter>(std::move(context));
    if (filter)
        filter->m_parameters = {s, h, m, l, r};
    return filter;
}

std::shared_ptr<NLCSTFTextureFilter>
NLCSTFTextureFilter::initAutomaticWithContext(std::shared_ptr<NLCContext> context, float B, float C, bool link) {
    auto filter = make<NLCSTFTextureFilter>(std::move(context));
    if (filter) {
        filter->m_B = B;
        filter->m_C = C;
        filter->m_link = link;
    }
    return filter;
}

void NLCSTFTextureFilter::setLink(bool link) {
    setDirty(true);
    m_link = link;
}

void NLCSTFTextureFilter::setB(float B) {
    setDirty(true);
    m_B = B;
}

void NLCSTFTextureFilter::setC(float C) {
    setDirty(true);
    m_C = C;
}

void NLCSTFTextureFilter::leaveAutomatic() {
    setDirty(true);
    m_B = 0;
    m_C = 0;
}

void NLCSTFTextureFilter::setS(float4 s) {
    leaveAutomatic();
    m_parameters.s = s;
}

void NLCSTFTextureFilter::setH(float4 h) {
    leaveAutomatic();
    m_parameters.h = h;
}

void NLCSTFTextureFilter::setM(float4 m) {
    leaveAutomatic();
    m_parameters.m = m;
}

void NLCSTFTextureFilter::setL(float4 l) {
    leaveAutomatic();
    m_parameters.l = l;
}

void NLCSTFTextureFilter::setR(float4 r) {
    leaveAutomatic();
    m_parameters.r = r;
}

void NLCSTFTextureFilter::setSTFType(std::int64_t type) {
    const Parameters id = identity();
    setL(id.l);
    setR(id.r);
    switch (type) {
    case 1:
        setB(0.5f);
        setC(-2.1f);
        break;
    case 2:
        setS(id.s);
        setM(id.m);
        setH(id.h);
        setB(0);
        setC(0);
        break;
    default:
        setB(0.25f);
        setC(-2.8f);
        break;
    }
}

std::int64_t NLCSTFTextureFilter::stfType() const {
    if (m_B == 0.25f && m_C == -2.8f)
        return 0;
    if (m_B == 0.5f && m_C == -2.1f)
        return 1;
    const Parameters& p = m_parameters;
    bool identityParameters = true;
    for (int c = 0; c < 3; ++c)
        identityParameters = identityParameters && p.s[c] == 0 && p.m[c] == 0.5f && p.h[c] == 1;
    return identityParameters ? 2 : 3;
}

void NLCSTFTextureFilter::autoSTF() {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "NLCSTFTextureFilter", "autoSTF");
    const Parameters keep = m_parameters;
    auto basic = NLCStatisticsBasicTextureConsumer::initWithContext(context());
    if (!basic) {
        m_parameters = identity();
        return;
    }
    basic->setProvider(provider());
    float4 min = basic->min(), max = basic->max(), count = basic->count();
    device::int4 isint = basic->isint();
    // A gray filter's one channel stands for all three.
    const bool oneChannel = m_gray && provider() && provider()->texture() &&
                            provider()->texture()->pixelFormat() == device::PixelFormat::R32Float;
    if (oneChannel) {
        for (int c = 1; c < 3; ++c) {
            min[c] = min[0];
            max[c] = max[0];
            count[c] = count[0];
            isint[c] = isint[0];
        }
    }
    const bool empty = count[0] == 0 && count[1] == 0 && count[2] == 0;
    const bool flat = min[0] == max[0] && min[1] == max[1] && min[2] == max[2];
    if (basic->error() || empty || flat) {
        devlog::debug(devlog::Subsystem::ImageCompute, "NLCSTFTextureFilter",
                      QStringLiteral("autoSTF: error"));
        m_parameters = identity();
        return;
    }
    const bool integer = isint[0] == -1 && isint[1] == -1 && isint[2] == -1;
    auto histogram =
        NLCStatisticsHistogramMedianTextureConsumer::initWithContext(context(), min, max, integer);
    if (!histogram) {
        m_parameters = identity();
        return;
    }
    histogram->setProvider(provider());
    float4 hmedian = histogram->hmedian(), hmad = histogram->hmad();
    if (histogram->error()) {
        m_parameters = keep;
        return;
    }
    if (oneChannel) {
        for (int c = 1; c < 3; ++c) {
            hmedian[c] = hmedian[0];
            hmad[c] = hmad[0];
        }
    }
    m_parameters = automaticParameters(min, max, hmedian, hmad, m_B, m_C, m_link);
}

void NLCSTFTextureFilter::measureInput() {
    if (m_C != 0)
        autoSTF();
}

void NLCSTFTextureFilter::configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) {
    const Parameters p = m_ignore ? identity() : m_parameters;
    encoder.setBytes(&p, sizeof p, 0);
}

} // namespace nl
