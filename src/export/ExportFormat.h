#pragma once

// An export format: a named recipe for the files an export writes (file type, size rule,
// interpolation, JPEG quality). The user keeps an ordered list of them in the user default
// "ExportFormats", one record per format; every user loads its own copy, the preferences pane
// writes it back, and nothing announces a change. A value type; main thread (the list goes
// through the standard user defaults).

#include <QList>
#include <QString>
#include <QVariantMap>

namespace nl {
class UserDefaults;
}

namespace nl::exporting {

struct ExportFormat {
    // File format codes: the index of the preferences pane's format pop-up.
    enum Code : qint64 {
        Fits32 = 0, // FITS, 32-bit float samples
        Fits16 = 1, // FITS, 16-bit integer samples
        Sbig = 2,   // SBIG
        Tiff8 = 3,  // TIFF, 8 bits per sample
        Tiff16 = 4, // TIFF, 16 bits per sample
        Jpeg = 5,   // JPEG with `quality`
        Png = 6,    // PNG
        CodeCount = 7,
    };
    // Size rules.
    enum SizeRule : qint64 {
        Unchanged = 0,   // the rendered size
        FitWithin = 1,   // within fitWithinWidth × fitWithinHeight pixels
        PercentSize = 2, // relativeSize percent of the rendered size
    };

    QString name;
    qint64 format = 0;
    qint64 relativeSizeType = 0;
    qint32 fitWithinWidth = 0;
    qint32 fitWithinHeight = 0;
    double relativeSize = 0;
    qint64 interpolation = 1; // 0 nearest neighbour, 1 bilinear
    double quality = 1.0;

    // Every property read from the record: a missing key reads as 0 (or no name), so a record
    // without "interpolation" or "quality" gives 0 for them, not the defaults above.
    static ExportFormat fromDictionary(const QVariantMap& record);
    // The record of all eight properties.
    QVariantMap dictionary() const;

    // The file name extension of `format`; empty for a code outside 0 to 6.
    QString extension() const { return extensionOf(format); }
    static QString extensionOf(qint64 format);
    bool hasImageQuality() const { return format == Jpeg; }
    bool hasImageInterpolation() const { return relativeSizeType != Unchanged; }
    bool hasImageFitWithinSize() const { return relativeSizeType == FitWithin; }
    bool hasImagePercentSize() const { return relativeSizeType == PercentSize; }

    // The list under "ExportFormats" of the store (the preferences' store), in stored order
    // (empty when absent; elements that are not records read as records without keys).
    static QList<ExportFormat> loadFormats(const UserDefaults& store);
    // Replaces the stored list with the records of `formats`, in order.
    static void saveFormats(const QList<ExportFormat>& formats, UserDefaults& store);

    friend bool operator==(const ExportFormat&, const ExportFormat&) = default;
};

inline constexpr char ExportFormatsKey[] = "ExportFormats";

} // namespace nl::exporting
