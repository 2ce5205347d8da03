#pragma once

// A naming template: builds an exported folder's or file's name from a version's metadata. A
// template is a list of elements, each either a token (exactly one of the 78 texts of token(),
// colon included) replaced by a value of the version, or literal text copied unchanged. The user
// keeps two ordered lists, "ExportFolderNames" and "ExportFileNames" in the user defaults; every
// user loads its own copy and the preferences pane writes them back.
//
// Names are made safe for the file system: the finished name is one file name
// (foundation::safeFileName), except that the "/" of a "path:" value separates folder levels,
// each made safe on its own; a name never starts with "/" and no level is "." or "..".
//
// A value type; main thread (reads the model and the standard user defaults).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace nl {
class MOVersion;
class UserDefaults;
} // namespace nl

namespace nl::exporting {

// What the tokens read of one version, read once per name. A number the version does not know
// is empty.
struct NameValues {
    // The attributes a name may read, one bit each; of() reads only the ones asked for and leaves
    // the others unset.
    enum Field : std::uint32_t {
        NameField = 1u << 0,
        StatusField = 1u << 1,
        AlbumField = 1u << 2,
        PathField = 1u << 3,
        ObserverField = 1u << 4,
        TelescopeField = 1u << 5,
        CameraField = 1u << 6,
        FilterField = 1u << 7,
        ImageTypeField = 1u << 8,
        ObjectField = 1u << 9,
        ApertureField = 1u << 10,
        FocalLengthField = 1u << 11,
        LatitudeField = 1u << 12,
        LongitudeField = 1u << 13,
        RightAscensionField = 1u << 14,
        DeclinationField = 1u << 15,
        AzimuthField = 1u << 16,
        AltitudeField = 1u << 17,
        AirmassField = 1u << 18,
        TemperatureField = 1u << 19,
        BinningWidthField = 1u << 20,
        BinningHeightField = 1u << 21,
        DurationField = 1u << 22,
        WidthField = 1u << 23,
        HeightField = 1u << 24,
        IsoField = 1u << 25,
        PedestalField = 1u << 26,
        GainField = 1u << 27,
        ConstellationField = 1u << 28,
        ExposureDateField = 1u << 29,
    };
    static constexpr std::uint32_t kAllFields = (1u << 30) - 1;

    QString name, status, album, path, observer, telescope, camera, filter, imageType, object;
    std::optional<double> aperture, focalLength;
    std::optional<double> latitude, longitude;
    std::optional<double> rightAscension, declination;
    std::optional<double> azimuth, altitude, airmass;
    std::optional<double> temperature;
    std::optional<double> binningWidth = 1, binningHeight = 1;
    std::optional<double> duration;
    std::optional<double> width = 0, height = 0;
    std::optional<double> iso, pedestal, gain;
    int constellation = 0;      // 0 when unknown
    QDateTime exposureDate;     // invalid when unset

    static NameValues of(const MOVersion& version, std::uint32_t fields = kAllFields);
    // The fixed sample version the preferences pane's examples are made from.
    static NameValues sample();
};

struct ExportName {
    // The tokens, in their fixed order: a token's index is its position in the token table
    // (ExportName.cpp), which holds each token's text, the NameValues fields it reads and how its
    // value is written.
    static constexpr int kTokenCount = 78;
    static constexpr int kPathToken = 3;
    static constexpr int kCounterToken = 73;

    QString name;
    QStringList elements; // the stored "template"
    qint32 counterStart = 1;
    qint32 counterDigits = 3;
    bool makeLowerCase = true;

    // The token text at `index` (empty outside 0 to 77), and the index of a token text (-1 for
    // literal text: the comparison is exact and case-sensitive).
    static QString token(int index);
    static int tokenIndex(const QString& element);

    // The NameValues fields the token at `index` reads (none for the counter, the custom name and
    // the "(sys)" dates).
    static std::uint32_t tokenFields(int index);

    // The value of one token, null when there is none. `now` is the time of the "(sys)" tokens;
    // an invalid one stands for the current time, read only when such a token asks for it.
    static QString tokenValue(int index, const NameValues& values, const QString& customName, qint32 counter,
                              qint32 counterDigits, const QDateTime& now);

    // The version's name: each token's value ("?" when it has none), literals unchanged, in
    // lower case when asked, made safe for the file system (see above).
    QString createName(const MOVersion& version, const QString& customName, qint32 counter) const;
    QString createName(const NameValues& values, const QString& customName, qint32 counter,
                       const QDateTime& now = {}) const;
    // Every token has a value and the assembled name is not empty.
    bool validateName(const MOVersion& version, const QString& customName, qint32 counter) const;
    bool validateName(const NameValues& values, const QString& customName, qint32 counter,
                      const QDateTime& now = {}) const;
    // The same assembly from ready values by token text; a token without an entry adds nothing.
    QString createNameWithDictionary(const QHash<QString, QString>& values) const;
    // The name of the sample version, with "CustomName" and counterStart: what an export of that
    // version writes.
    QString example() const;

    // "name" unchanged, "template" split at every ",", the rest as numbers; a missing key reads
    // as 0, NO or nothing (the defaults above are not applied).
    static ExportName fromDictionary(const QVariantMap& record);
    QVariantMap dictionary() const;

    // The lists of the store (the preferences' store), in stored order.
    static QList<ExportName> load(const QString& defaultsKey, const UserDefaults& store);
    static void save(const QList<ExportName>& names, const QString& defaultsKey, UserDefaults& store);
    static QList<ExportName> loadFolders(const UserDefaults& store);
    static QList<ExportName> loadFiles(const UserDefaults& store);
    static void saveFolders(const QList<ExportName>& names, UserDefaults& store);
    static void saveFiles(const QList<ExportName>& names, UserDefaults& store);

    friend bool operator==(const ExportName&, const ExportName&) = default;
};

// A template made ready to name many versions, as an export does: its elements are looked up
// once, and of each version only the attributes its tokens show are read. The names are those of
// ExportName::createName; a plan keeps no reference to its template.
class NamePlan {
public:
    explicit NamePlan(const ExportName& name);

    QString createName(const MOVersion& version, const QString& customName, qint32 counter) const;
    QString createName(const NameValues& values, const QString& customName, qint32 counter,
                       const QDateTime& now = {}) const;
    bool validateName(const NameValues& values, const QString& customName, qint32 counter,
                      const QDateTime& now = {}) const;
    // The same assembly from ready values by token text; a token without an entry adds nothing.
    QString createNameWithDictionary(const QHash<QString, QString>& values) const;

    // The NameValues fields the template's tokens read.
    std::uint32_t fields() const { return m_fields; }

    struct Element {
        int token = -1; // -1 for literal text
        QString literal;
    };

private:
    std::vector<Element> m_elements;
    std::uint32_t m_fields = 0;
    qint32 m_counterDigits = 3;
    bool m_lowerCase = true;
};

inline constexpr char ExportFolderNamesKey[] = "ExportFolderNames";
inline constexpr char ExportFileNamesKey[] = "ExportFileNames";

} // namespace nl::exporting
