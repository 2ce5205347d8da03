/*
 * Turns a series of pictures, pulled one at a time from a callback, into a finished movie file.
 * writeImages only wraps its images in such a callback; writeFrames does the work. It checks its
 * arguments, opens encoder and container on a temporary file, then fits, converts, encodes and
 * muxes each picture, and finally flushes the encoder, writes the trailer and renames the file.
 * The libav objects belong to one Writer and the temporary name to one TemporaryBeside, so an
 * early return cleans up through their destructors. The two accessory functions stand apart from
 * that path and are tied together by the combo box's object name and item data.
 */
#include "export/MovieExporter.h"

#include "foundation/system/NativeNames.h"
#include "platform/Progress.h"
#include "render/previews/RenderPreviews.h"

#include <cmath>
#include <cstdio>

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTemporaryFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace nl::exporting {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("MovieExporter", text);
}

// av_strerror also writes a generic text for codes it does not know, so its result needs no check.
QString avText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// A code of 0 means that libav gave no reason; only negative codes are libav errors and add their
// text in parentheses.
Error writeError(const QString& path, const QString& what, int code = 0) {
    // Both arguments go into one arg call, which replaces them in a single pass: a movie named
    // “a%2.mov” keeps its name instead of having the reason put into it.
    QString description =
        tr("The movie “%1” could not be written: %2.").arg(QFileInfo(path).fileName(), what);
    if (code < 0)
        description += u' ' + tr("(%1)").arg(avText(code));
    return Error::cocoa(Error::fileWriteUnknown, description);
}

// Everything one write holds; released in reverse order of making, whatever happened.
struct Writer {
    // The pointers start null and the libav free functions used below accept null, so a write may
    // stop at any step and still be cleaned up.
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    // Owned by the format context and freed with it, hence absent from the destructor.
    AVStream* stream = nullptr;
    SwsContext* scale = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // True while the file behind format->pb is open and has to be closed here.
    bool opened = false;

    ~Writer() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        sws_freeContext(scale);
        avcodec_free_context(&codec);
        // The file handle hangs on the format context, so it is closed before the context is
        // freed.
        if (format) {
            if (opened)
                avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    // Hands the encoder's finished packets to the muxer.
    int drain() {
        // One frame sent may yield no packet or several, since the encoder holds frames back.
        // EAGAIN (it wants more input) and EOF (it has been flushed) both mean that nothing is
        // left for now, which counts as success.
        for (;;) {
            int status = avcodec_receive_packet(codec, packet);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                return 0;
            if (status < 0)
                return status;
            // Every frame lasts one frame time; without it the movie's length ends at the last
            // frame's start and players drop that frame.
            if (packet->duration <= 0)
                packet->duration = 1;
            // The encoder counts in ticks of 1/fps, while the muxer may have chosen a finer base
            // when it wrote the header. At 2 fps and a stream base of 1/600, frame 3 moves from 3
            // to 900 and its duration from 1 to 300. The duration must therefore be filled in
            // before this call.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // The muxer takes over the packet's data and leaves the packet blank, so the same
            // packet serves the next turn.
            status = av_interleaved_write_frame(format, packet);
            if (status < 0)
                return status;
        }
    }
};

// A unique file beside the target, removed unless released.
class TemporaryBeside {
public:
    // The file lies in the target's folder so that the final rename stays within one file system.
    // For “m31.final.mov” the pattern is “.m31.final.XXXXXX.mov”, with the X's replaced by unique
    // characters.
    explicit TemporaryBeside(const QString& target) {
        const QFileInfo info(target);
        QTemporaryFile file(
            info.dir().filePath(QStringLiteral(".%1.XXXXXX.mov").arg(info.completeBaseName())));
        // The QTemporaryFile dies with this constructor and would delete the file; only the name
        // is kept, for libavformat to open again. If no file can be made the path stays empty,
        // which writeFrames checks.
        file.setAutoRemove(false);
        if (file.open())
            m_path = file.fileName();
    }
    ~TemporaryBeside() {
        if (!m_path.isEmpty())
            QFile::remove(m_path);
    }
    const QString& path() const { return m_path; }
    void release() { m_path.clear(); }

private:
    QString m_path;
};

} // namespace

// The widget has no parent, so the caller takes it over; the combo box and the label belong to it.
QWidget* MovieExporter::accessoryView() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("movieAccessory"));
    auto* row = new QHBoxLayout(view);
    row->setContentsMargins(8, 8, 8, 8);
    auto* popUp = new QComboBox(view);
    popUp->setObjectName(QStringLiteral("fpsPopUpButton"));
    for (int rate : kFrameRates)
        popUp->addItem(QString::number(rate), rate);
    popUp->setCurrentIndex(popUp->findData(kDefaultFrameRate));
    auto* label = new QLabel(tr("FPS"), view);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(popUp);
    row->addWidget(label);
    row->addStretch();
    return view;
}

// Reads the rate from the item's data, not its text. A null accessory, a missing pop-up or one
// without a current item gives the default.
int MovieExporter::selectedFrameRate(const QWidget* accessory) {
    const auto* popUp =
        accessory ? accessory->findChild<QComboBox*>(QStringLiteral("fpsPopUpButton")) : nullptr;
    return popUp && popUp->currentData().isValid() ? popUp->currentData().toInt() : kDefaultFrameRate;
}

QSize MovieExporter::movieSize(const QSizeF& size) {
    auto even = [](double side) {
        // Written as a negation so that NaN is caught too. Such a side becomes 0, which makes the
        // size empty, and writeFrames refuses it.
        if (!(side >= 2) || !std::isfinite(side))
            return 0;
        // The limit keeps the conversion to int in range, and clearing the lowest bit makes the
        // side even: 1921.7 becomes 1921, then 1920.
        return int(std::min(std::floor(side), 65536.0)) & ~1;
    };
    return {even(size.width()), even(size.height())};
}

namespace {

// Whether every pixel of a 32-bit picture is opaque.
bool isOpaque(const QImage& picture) {
    if (picture.format() == QImage::Format_RGB32)
        return true;
    // Other formats count as not opaque, even when they are. This also sends them through the
    // ARGB32 buffer in frame, as writeFrames reads the returned bytes as BGRA.
    if (picture.format() != QImage::Format_ARGB32 && picture.format() != QImage::Format_ARGB32_Premultiplied)
        return false;
    for (int y = 0; y < picture.height(); ++y) {
        const auto* line = reinterpret_cast<const quint32*>(picture.constScanLine(y));
        quint32 alpha = 0xff000000u;
        // The AND keeps a bit only if every pixel of the row has it: a single alpha of 0x80 turns
        // 0xff into 0x80. The colour bits start cleared and stay so.
        for (int x = 0; x < picture.width(); ++x)
            alpha &= line[x];
        if (alpha != 0xff000000u)
            return false;
    }
    return true;
}

} // namespace

QImage MovieExporter::frame(const QImage& picture, const QSize& size) {
    // An opaque picture of the frame's size covers the black buffer whole: it is its own frame.
    if (picture.size() == size && isOpaque(picture))
        return picture;
    QImage buffer(size, QImage::Format_ARGB32);
    buffer.fill(Qt::black);
    QPainter painter(&buffer);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The lower-left corner at floor((buffer − picture) / 2), counted from the bottom.
    const int x = int(std::floor((size.width() - picture.width()) / 2.0));
    // Rounding down puts an odd spare row at the top: a picture 61 high in a frame 100 high sits
    // 19 above the bottom, so it is drawn at y = 100 − 19 − 61 = 20. For larger pictures the value
    // is negative and the painter clips the excess.
    const int bottom = int(std::floor((size.height() - picture.height()) / 2.0));
    painter.drawImage(QPoint(x, size.height() - bottom - picture.height()), picture);
    painter.end();
    return buffer;
}

Expected<void> MovieExporter::writeFrames(std::size_t count, const FrameSource& source, const QString& path,
                                          const QSizeF& wanted, int fps, Progress* progress) {
    if (QFileInfo(path).isDir())
        return std::unexpected(writeError(path, tr("a folder has that name")));
    const QSize size = movieSize(wanted);
    if (size.isEmpty())
        return std::unexpected(writeError(path, tr("the frames have no size")));
    if (fps <= 0)
        return std::unexpected(writeError(path, tr("the frame rate must be positive")));
    // The encoder's statistics and notes are not the user's business; errors come back as codes.
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder)
        return std::unexpected(writeError(path, tr("no H.264 encoder is available")));

    // Declared before the Writer and so destroyed after it: the file is closed before it is
    // removed.
    TemporaryBeside temporary(path);
    if (temporary.path().isEmpty())
        return std::unexpected(writeError(path, tr("no file can be made in its folder")));
    const QByteArray temporaryPath = nativeName(temporary.path());

    Writer w;
    int status = avformat_alloc_output_context2(&w.format, nullptr, "mov", temporaryPath.constData());
    if (status < 0 || !w.format)
        return std::unexpected(writeError(path, tr("the movie format is not available"), status));
    w.stream = avformat_new_stream(w.format, nullptr);
    w.codec = avcodec_alloc_context3(encoder);
    w.frame = av_frame_alloc();
    w.packet = av_packet_alloc();
    if (!w.stream || !w.codec || !w.frame || !w.packet)
        return std::unexpected(writeError(path, tr("out of memory")));
    w.codec->width = size.width();
    w.codec->height = size.height();
    w.codec->pix_fmt = AV_PIX_FMT_YUV420P;
    // With one tick per frame, a frame's timestamp is simply its number.
    w.codec->time_base = AVRational{1, fps};
    w.codec->framerate = AVRational{fps, 1};
    // As many encoder threads as the encoder finds cores for (the context's default is one).
    w.codec->thread_count = 0;
    // A quick preset at the default quality: a movie of a night's frames is a preview, written
    // while the user waits; the slower presets save a fifth of the file for three times the time.
    av_opt_set(w.codec->priv_data, "preset", MovieExporter::encoderPreset, 0);
    // Such containers keep the codec's headers once for the whole file instead of in the stream;
    // the encoder must know this before it is opened.
    if (w.format->oformat->flags & AVFMT_GLOBALHEADER)
        w.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((status = avcodec_open2(w.codec, encoder, nullptr)) < 0)
        return std::unexpected(writeError(path, tr("the encoder refused the movie's settings"), status));
    // Copied only after opening, when the encoder has produced its headers, and before the
    // container's header, which needs them.
    if ((status = avcodec_parameters_from_context(w.stream->codecpar, w.codec)) < 0)
        return std::unexpected(writeError(path, tr("the encoder refused the movie's settings"), status));
    w.stream->time_base = w.codec->time_base;
    if ((status = avio_open(&w.format->pb, temporaryPath.constData(), AVIO_FLAG_WRITE)) < 0)
        return std::unexpected(writeError(path, tr("the file could not be opened"), status));
    w.opened = true;
    if ((status = avformat_write_header(w.format, nullptr)) < 0)
        return std::unexpected(writeError(path, tr("the movie could not be started"), status));

    w.frame->format = AV_PIX_FMT_YUV420P;
    w.frame->width = size.width();
    w.frame->height = size.height();
    if ((status = av_frame_get_buffer(w.frame, 0)) < 0)
        return std::unexpected(writeError(path, tr("out of memory"), status));
    w.scale = sws_getContext(size.width(), size.height(), AV_PIX_FMT_BGRA, size.width(), size.height(),
                             AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!w.scale)
        return std::unexpected(writeError(path, tr("the frames cannot be converted")));

    // Counts the frames encoded, while i counts those asked for. If the source fails for 1 of 0, 1
    // and 2, frames 0 and 2 get timestamps 0 and 1, so the movie has no gap.
    std::int64_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (progress && progress->isCancelled())
            return std::unexpected(Error::cancelled());
        const Expected<QImage> picture = source(i);
        if (picture && !picture->isNull()) {
            // Memory order of ARGB32 on a little-endian machine: blue, green, red, alpha.
            const QImage buffer = frame(*picture, size);
            // The encoder may still refer to the buffer of an earlier frame; this gives the frame
            // a new one in that case, so that the conversion does not overwrite a picture waiting
            // to be encoded.
            if ((status = av_frame_make_writable(w.frame)) < 0)
                return std::unexpected(writeError(path, tr("out of memory"), status));
            const uint8_t* planes[] = {buffer.constBits()};
            const int strides[] = {int(buffer.bytesPerLine())};
            sws_scale(w.scale, planes, strides, 0, size.height(), w.frame->data, w.frame->linesize);
            w.frame->pts = n++;
            // Draining after each send empties the encoder's output, so that the next send is not
            // turned away with EAGAIN.
            if ((status = avcodec_send_frame(w.codec, w.frame)) < 0 || (status = w.drain()) < 0)
                return std::unexpected(writeError(path, tr("a frame could not be encoded"), status));
        }
        // Skipped pictures count as well, so the progress reaches count.
        if (progress)
            progress->setCompletedUnitCount(std::int64_t(i + 1));
    }
    // A null frame tells the encoder that no more will come; drain then collects the frames it
    // held back. This has to precede the trailer.
    if ((status = avcodec_send_frame(w.codec, nullptr)) < 0 || (status = w.drain()) < 0)
        return std::unexpected(writeError(path, tr("the last frames could not be encoded"), status));
    // The trailer completes the movie's index, without which players cannot read the file.
    if ((status = av_write_trailer(w.format)) < 0)
        return std::unexpected(writeError(path, tr("the movie could not be finished"), status));
    avio_closep(&w.format->pb);
    w.opened = false;
    // The temporary file is its owner's alone; the movie is readable as other written files are,
    // or keeps the permissions of the movie it replaces.
    QFile::setPermissions(temporary.path(), QFileInfo::exists(path)
                                                ? QFile::permissions(path)
                                                : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadGroup | QFileDevice::ReadOther);
    if (std::rename(temporaryPath.constData(), nativeName(path).constData()) != 0)
        return std::unexpected(writeError(path, QString::fromLocal8Bit(strerror(errno))));
    // The temporary name is no longer this call's file, so the destructor must not remove anything
    // under it.
    temporary.release();
    return {};
}

Expected<void> MovieExporter::writeImages(const std::vector<std::shared_ptr<MOImage>>& images,
                                          const QString& path, const QSizeF& size, int fps,
                                          Progress* progress) {
    // Capturing the vector by reference is enough because writeFrames calls the source only before
    // it returns. A null image or a failed rendering comes back as an error, so that frame is left
    // out and the movie goes on.
    return writeFrames(
        images.size(),
        [&images](std::size_t index) -> Expected<QImage> {
            if (!images[index])
                return std::unexpected(Error::nightloom(Error::internalError, tr("No image.")));
            return render::RenderPictures::newAutoSTFImage(*images[index]);
        },
        path, size, fps, progress);
}

} // namespace nl::exporting
