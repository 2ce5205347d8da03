// Creating masters and versions: every image enters a library as a master with two versions, the
// hidden master version (number 0) that keeps what was read from the file and the first visible
// version (number 1) that the user works with. The import makes them from the image it has read;
// a downloaded archive file first moves into the package and becomes a FITS master; a rendered
// version image is written into the package as a master of the own format. New visible versions
// of an existing master are copies of its master version.
//
// The model is touched only in performAndWait on the given context; statistics, header reads,
// WCS parsing and catalog queries run on the calling thread.

#include "analysis/PixelBufferStatistics.h"
#include "astrometry/SolutionFrame.h"
#include "astrometry/WCS.h"
#include "foundation/system/FileOperations.h"
#include "foundation/system/NativeNames.h"
#include "foundation/system/PosixError.h"
#include "foundation/values/Variant.h"
#include "image/ImageDocument.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/TypeIdentifiers.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "model/LibraryOwner.h"
#include "model/LibrarySchema.h"
#include "model/NoteManager.h"
#include "model/VersionRenderer.h"
#include "model/VersionSolution.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/FileCoordinator.h"
#include "platform/Threads.h"
#include "platform/graph/Context.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nl {

namespace {

const char* const creationCategory = "MOVersion";

constexpr int kOwnFormatMaster = 0;
constexpr int kFITSMaster = 1;
constexpr int kGrayLayer = 1;

// Coordination options, as the document's coordinator knows them.
constexpr int kWritingForMoving = 2;
constexpr int kWritingForReplacing = 8;

const QString wcsAttributeKey = QStringLiteral("com.quillfern.wcs");

// Where an image comes from, by a phrase of its FITS header; the first phrase the header contains
// decides.
struct SourcePhrase {
    const char* phrase;
    SourceKind source;
};
constexpr SourcePhrase kSourcePhrases[] = {
    {"Digitized Sky Survey", SourceKind::skySurvey},
    {"Palomar Sky Survey", SourceKind::skySurvey},
    {"European Southern Observatory", SourceKind::eso},
    {"Hubble Legacy Archive", SourceKind::hubbleLegacyArchive},
    {"Palomar Transient Factory", SourceKind::transientFactory},
    {"WISE Science Data Center", SourceKind::wise},
    {"Spitzer Science Center", SourceKind::spitzer},
    {"Gemini Science Program", SourceKind::gemini},
    {"Zwicky Transient Facility", SourceKind::zwicky},
};

std::optional<SourceKind> sourceKindFromHeaderText(const QString& text) {
    for (const SourcePhrase& entry : kSourcePhrases)
        if (text.contains(QLatin1String(entry.phrase)))
            return entry.source;
    return std::nullopt;
}

// The plane whose statistics describe the master: the active layer's only channel when it is
// gray, its green channel otherwise (the first one of a colour layer that lacks it).
std::shared_ptr<PixelBuffer> referenceBuffer(const MOImage& image) {
    const auto layer = image.activeLayer();
    if (!layer)
        return nullptr;
    const auto channels = layer->channels();
    if (channels.empty())
        return nullptr;
    const std::size_t index = layer->layerType() == kGrayLayer || channels.size() < 2 ? 0 : 1;
    return channels[index] ? channels[index]->pixelBuffer() : nullptr;
}

std::optional<QString> stringProperty(const MOImage& image, const QString& name) {
    const std::shared_ptr<Variant> value = image.propertyVariant(name);
    if (!value || value->type() != VariantTypeString)
        return std::nullopt;
    return value->stringValue();
}

// Moves a file or folder as a file manager does: never over an existing item, by renaming when
// both lie on one file system, else by copying a regular file and removing the original (a
// partial copy is removed again, and the original stays when it cannot be removed).
Expected<void> moveItem(const QString& from, const QString& to) {
    namespace fs = std::filesystem;
    const auto failure = [&](long code, int err) {
        return fail(fileError(code, QStringLiteral("'%1' could not be moved to '%2'").arg(from, to), err));
    };
    std::error_code error;
    const fs::path source = nativePath(from);
    const fs::path target = nativePath(to);
    if (fs::symlink_status(target, error).type() != fs::file_type::not_found)
        return failure(Error::fileWriteFileExists, EEXIST);
    if (std::rename(source.c_str(), target.c_str()) == 0)
        return {};
    if (errno != EXDEV)
        return failure(cocoaWriteCode(errno), errno);
    if (!fs::copy_file(source, target, fs::copy_options::none, error)) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return failure(cocoaWriteCode(error.value()), error.value());
    }
    if (!fs::remove(source, error)) {
        const int err = error ? error.value() : ENOENT;
        std::error_code ignored;
        fs::remove(target, ignored);
        return failure(cocoaWriteCode(err), err);
    }
    return {};
}

// Removes a master's container folder when nothing is in it.
void removeEmptyContainer(const QUrl& container) {
    if (!container.isEmpty())
        QDir().rmdir(container.toLocalFile());
}

void deleteObjects(const graph::ContextPtr& context, std::initializer_list<graph::ManagedObjectPtr> objects) {
    context->performAndWait([&] {
        for (const auto& object : objects)
            if (object && !object->isDeleted())
                context->deleteObject(object);
    });
}

// Runs the accessor under one coordinated write of both URLs: through the library's document when
// the context has one, else with the process's coordinator.
Expected<void> coordinateMove(const graph::ContextPtr& context, const QUrl& source, const QUrl& target,
                              const LibraryOwner::Accessor2& accessor) {
    if (const auto document = nl::contextops::document(context))
        return document->coordinateWritingItemAtURL(source, kWritingForMoving, target, kWritingForReplacing,
                                                    accessor);
    FileCoordinator::coordinate({{source.toLocalFile(), FileCoordinator::Access::Write},
                                 {target.toLocalFile(), FileCoordinator::Access::Write}},
                                [&] { accessor(source, target); });
    return {};
}

Expected<void> coordinateWrite(const graph::ContextPtr& context, const QUrl& target,
                               const LibraryOwner::Accessor& accessor) {
    if (const auto document = nl::contextops::document(context))
        return document->coordinateWritingItemAtURL(target, kWritingForReplacing, accessor);
    FileCoordinator::coordinate({{target.toLocalFile(), FileCoordinator::Access::Write}},
                                [&] { accessor(target); });
    return {};
}

Error internalError(const QString& description) {
    return Error::nightloom(Error::internalError, description);
}

// A new master of the type with its container folder; null (and nothing inserted) when the
// folder cannot be made. `container` and `target` are where its file goes.
Expected<std::shared_ptr<MOMaster>> newMasterWithContainer(const graph::ContextPtr& context, int masterType,
                                                           QUrl& container, QUrl& target) {
    std::shared_ptr<MOMaster> master;
    bool made = false;
    context->performAndWait([&] {
        master = nl::contextops::newObject<MOMaster>(context);
        if (!master)
            return;
        master->setMasterType(masterType);
        made = master->createMasterContainerFolders();
        if (made) {
            container = master->masterContainerURL();
            target = master->managedMasterURL();
        } else {
            context->deleteObject(master);
        }
    });
    if (!master)
        return fail(internalError(QStringLiteral("A new master could not be made.")));
    if (!made || target.isEmpty())
        return fail(Error::cocoa(Error::fileWriteUnknown,
                                 QStringLiteral("The library has no folder for a new master.")));
    return master;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The two versions of a new master

std::shared_ptr<MOVersion> MOVersion::createInitialVersions(const std::shared_ptr<graph::Context>& context,
                                                            const std::shared_ptr<MOMaster>& master,
                                                            const std::shared_ptr<ImageDocument>& document,
                                                            const CatalogList* catalogs) {
    if (!context || !master || !document)
        return nullptr;
    const QUrl fileURL = document->fileURL();
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, creationCategory, "createInitialVersions");
    devlog::debug(devlog::Subsystem::Nightloom, creationCategory,
                  QStringLiteral("createInitialVersions begin: %1").arg(fileURL.fileName()));

    const std::shared_ptr<MOImage> image = document->image();
    if (!image) {
        devlog::error(devlog::Subsystem::Nightloom, creationCategory,
                      QStringLiteral("No image to make versions of: %1").arg(fileURL.toString()));
        return nullptr;
    }

    std::shared_ptr<MOMasterFile> masterFile;
    int masterType = -1;
    context->performAndWait([&] {
        masterFile = master->file();
        masterType = master->masterType();
    });

    const Size canvas = image->canvasSize();

    // The image's statistics (the star search above all) are worked out on a thread of their own
    // while this one makes the master version with the image's properties and note and the plate
    // solution its file's header states: none of that needs the statistics, and it waits on
    // files (the note's write, the header's read) more than it computes. The statistics touch
    // no context, so the model work stays on the caller's thread and queue; both only read the
    // image. They are set once both are done.
    const auto measure = [&image] {
        PixelBufferStatistics statistics(referenceBuffer(*image));
        const float median = statistics.hmedian();
        return std::pair<float, float>(median, statistics.hfd());
    };
    std::packaged_task<std::pair<float, float>()> measuring(measure);
    std::future<std::pair<float, float>> measured = measuring.get_future();
    threads::Thread measurer; // declared after the task: joined before the task goes
    try {
        measurer = threads::Thread(QStringLiteral("MOVersion (statistics)"), [&measuring] { measuring(); });
    } catch (const std::system_error&) {
        // No thread to be had: measured here, after the master version.
        measured = {};
    }
    const auto libraryDocument = nl::objectops::libraryDocument(*master);
    const auto makeMasterVersion = [&]() -> std::shared_ptr<MOVersion> {
        // The header as far as it may state a solution (FITS text, XISF metadata), read under
        // coordination and outside the context.
        const MasterFileHeader header =
            masterFile ? readMasterFileHeader(*masterFile, masterType) : MasterFileHeader{};
        std::shared_ptr<MOVersion> made;
        context->performAndWait([&] {
            made = nl::contextops::newObject<MOVersion>(context);
            if (!made)
                return;
            if (stringProperty(*image, QStringLiteral("telescopeName")) == QStringLiteral("HST"))
                master->setSourceKind(SourceKind::hubble);
            document->setLibraryDocument(libraryDocument);
            document->setVersion(made);
            if (!header.text.isEmpty())
                if (const auto source = sourceKindFromHeaderText(header.text))
                    master->setSourceKind(*source);
            if (const auto dataId = stringProperty(*image, QStringLiteral("dataId")))
                master->setDataId(*dataId);
            made->setVersionNumber(0);
            made->setMaster(master);
        });
        if (!made)
            return nullptr;
        made->copyPropertiesFromImage(*image);
        context->performAndWait([&] { made->setCanvasSize(QSizeF(canvas.width, canvas.height)); });

        // The plate solution: the header, else the XISF properties, else the attribute a solve
        // left on the file the image was read from.
        std::shared_ptr<const WCS> wcs = wcsFromMasterFileHeader(header);
        if (!wcs && fileURL.isLocalFile()) {
            if (const Expected<QString> text = foundation::stringXAttrForKey(wcsAttributeKey, fileURL))
                wcs = WCS::initWithString(*text);
        }
        if (wcs)
            made->updateWCSAttributes(*wcs, Rect::make(0, 0, canvas.width, canvas.height),
                                      tagMagnitudeLimit(), catalogs);
        return made;
    };
    const std::shared_ptr<MOVersion> masterVersion = makeMasterVersion();
    const auto [hmedian, hfd] = [&] {
        if (!measured.valid())
            return measure();
        // The measuring thread waits on the compute queue: this worker lets the pool start
        // another meanwhile.
        dispatch::BlockingScope blocking;
        return measured.get();
    }();
    if (!masterVersion)
        return nullptr;
    context->performAndWait([&] {
        masterVersion->setMasterMedian(static_cast<double>(hmedian));
        masterVersion->setMasterHFD(static_cast<double>(hfd));
    });

    // The first visible version.
    std::shared_ptr<MOVersion> version;
    QString masterVersionUUID;
    QString versionUUID;
    context->performAndWait([&] {
        version = nl::contextops::newObject<MOVersion>(context);
        if (!version)
            return;
        version->setVersionNumber(1);
        // What the master version read of the image; the rest of the version's state is its own
        // (weight 1, in the library, unlocked, unrated).
        for (int i = 0; i < MOVersion::Index::count; ++i)
            if (MOVersion::ownAttributeFlags[i] & schema::initial)
                version->setValue(i, masterVersion->value(i));
        version->setMaster(master);
        version->setCanvasSize(QSizeF(canvas.width, canvas.height));
        version->setObjects(MOVersion::Key::tags.name(), masterVersion->objects(MOVersion::Key::tags.name()));
        version->setWeight(1.0);
        version->setVersionState(1);
        masterVersionUUID = masterVersion->uuid();
        versionUUID = version->uuid();
    });
    if (version && libraryDocument) {
        if (const auto notes = libraryDocument->noteManager(); notes && notes->hasNote(masterVersionUUID))
            (void)notes->duplicateNote(masterVersionUUID, versionUUID);
    }
    devlog::debug(devlog::Subsystem::Nightloom, creationCategory,
                  QStringLiteral("createInitialVersions end"));
    return version;
}

// ---------------------------------------------------------------------------------------------
// A master from a downloaded file

Expected<MOVersion::VersionImagePair> MOVersion::masterFromURL(const QUrl& url,
                                                               const std::shared_ptr<graph::Context>& context,
                                                               const CatalogList* catalogs) {
    if (!context || !url.isLocalFile())
        return fail(Error::cocoa(Error::fileReadNoSuchFile,
                                 QStringLiteral("'%1' is not a file of this computer.").arg(url.toString())));
    QUrl container;
    QUrl target;
    auto made = newMasterWithContainer(context, kFITSMaster, container, target);
    if (!made)
        return fail(made.error());
    const std::shared_ptr<MOMaster> master = *made;

    std::optional<Expected<VersionImagePair>> outcome;
    bool fileLeftInPackage = false;
    const auto coordinated =
        coordinateMove(context, url, target, [&](const QUrl& source, const QUrl& destination) {
            const QString sourcePath = source.toLocalFile();
            const QString destinationPath = destination.toLocalFile();
            if (auto moved = moveItem(sourcePath, destinationPath); !moved) {
                outcome = fail(moved.error());
                return;
            }
            // From here on a failure takes the file back to where it came from.
            const auto failAfterMove = [&](Error error) {
                if (auto back = moveItem(destinationPath, sourcePath); !back) {
                    fileLeftInPackage = true;
                    devlog::error(devlog::Subsystem::Nightloom, creationCategory,
                                  QStringLiteral("The downloaded file could not be moved back to '%1': %2")
                                      .arg(sourcePath, back.error().localizedDescription()));
                    Error left(
                        error.domain(), error.code(),
                        QStringLiteral("%1 The downloaded file could not be moved back to '%2' and lies at "
                                       "'%3'.")
                            .arg(error.localizedDescription(), sourcePath, destinationPath));
                    left.setUnderlyingError(back.error());
                    error = std::move(left);
                }
                outcome = fail(std::move(error));
            };

            const auto masterFile = MOMasterFile::masterFileWithURL(destination, context);
            if (!masterFile) {
                devlog::error(devlog::Subsystem::Nightloom, creationCategory,
                              QStringLiteral("Error while creating master image document %1")
                                  .arg(destination.toString()));
                failAfterMove(
                    internalError(QStringLiteral("The library could not record the downloaded file '%1'.")
                                      .arg(source.fileName())));
                return;
            }
            context->performAndWait([&] {
                master->setMasterType(kFITSMaster);
                master->setFile(masterFile);
                master->setSourceFolder(nullptr);
                master->setSourceKind(SourceKind::none);
                master->setDataId(source.fileName());
            });

            const QString type = type_identifiers::typeIdentifierForFile(destinationPath);
            auto opened = ImageDocument::initWithContentsOfURL(destination, type);
            if (!opened) {
                devlog::error(devlog::Subsystem::Nightloom, creationCategory,
                              QStringLiteral("Error while creating master image document %1: %2")
                                  .arg(destination.toString(), opened.error().localizedDescription()));
                deleteObjects(context, {masterFile});
                failAfterMove(opened.error());
                return;
            }
            const std::shared_ptr<MOVersion> version =
                createInitialVersions(context, master, *opened, catalogs);
            const std::shared_ptr<MOImage> image = (*opened)->image();
            if (!version || !image) {
                failAfterMove(
                    internalError(QStringLiteral("No versions could be made of the downloaded file '%1'.")
                                      .arg(source.fileName())));
                return;
            }
            context->performAndWait([&] {
                master->setLayerType(static_cast<int>(image->layerType()));
                master->setLayerCount(static_cast<int>(image->layers().size()));
            });
            outcome = VersionImagePair(version, image);
        });
    if (!coordinated)
        outcome = fail(coordinated.error());
    else if (!outcome)
        outcome =
            fail(internalError(QStringLiteral("The downloaded file could not be moved into the library.")));

    if (!*outcome) {
        // Deleting the master takes its file record and versions along.
        deleteObjects(context, {master});
        if (!fileLeftInPackage)
            removeEmptyContainer(container);
    }
    return *outcome;
}

// ---------------------------------------------------------------------------------------------
// A master from a rendered version image

namespace {

// The version's stored solution on the canvas of its rendered `image`; null without one or when it
// cannot be carried there.
std::shared_ptr<const WCS> renderedSolution(const std::shared_ptr<MOVersion>& version, const MOImage& image) {
    return canvasWCS(
        versionSolutionFrame(version, QSize(int(image.canvasWidth()), int(image.canvasHeight()))));
}

} // namespace

Expected<std::shared_ptr<MOVersion>> MOVersion::masterFromVersionImagePair(const VersionImagePair& pair,
                                                                           const CatalogList* catalogs) {
    const std::shared_ptr<MOVersion> version = pair.firstObject();
    const std::shared_ptr<MOImage> image = pair.lastObject();
    const graph::ContextPtr context = version ? version->managedObjectContext() : nullptr;
    if (!context || !image)
        return fail(internalError(QStringLiteral("A new master needs a version and its image.")));

    QUrl container;
    QUrl target;
    auto made = newMasterWithContainer(context, kOwnFormatMaster, container, target);
    if (!made)
        return fail(made.error());
    const std::shared_ptr<MOMaster> master = *made;
    const auto failure = [&](const Error& error, bool removeFile) -> Expected<std::shared_ptr<MOVersion>> {
        deleteObjects(context, {master});
        if (removeFile)
            QFile::remove(target.toLocalFile());
        removeEmptyContainer(container);
        return fail(error);
    };

    std::shared_ptr<MOImage> copy = image->copy();
    copy->setUuid(MOObject::newUUIDString());
    // The new master's pixels are the rendered canvas's: the new version gets the version's
    // solution carried there (none when it cannot be).
    const std::shared_ptr<const WCS> solution = renderedSolution(version, *image);
    const std::shared_ptr<ImageDocument> document = ImageDocument::initWithImage(copy);
    context->performAndWait([&] {
        master->setLayerType(static_cast<int>(copy->layerType()));
        master->setLayerCount(static_cast<int>(copy->layers().size()));
    });

    Expected<void> written = fail(internalError(QStringLiteral("The master image was not written.")));
    const auto coordinated = coordinateWrite(context, target, [&](const QUrl& url) {
        written = document->writeToURL(url, NLITypeIdentifierKXIF);
    });
    if (!coordinated)
        written = fail(coordinated.error());
    if (!written) {
        devlog::error(devlog::Subsystem::Nightloom, creationCategory,
                      QStringLiteral("Failed to save master image document '%1': %2")
                          .arg(target.toString(), written.error().localizedDescription()));
        // A writer that failed half-way may have left part of a file.
        return failure(written.error(), coordinated.has_value());
    }

    const auto masterFile = MOMasterFile::masterFileWithURL(target, context);
    if (!masterFile) {
        devlog::error(devlog::Subsystem::Nightloom, creationCategory,
                      QStringLiteral("Error while creating master image document %1").arg(target.toString()));
        return failure(internalError(QStringLiteral("The library could not record the new master image.")),
                       true);
    }

    context->performAndWait([&] {
        master->setMasterType(kOwnFormatMaster);
        master->setFile(masterFile);
        master->setSourceFolder(nullptr);
        if (version->isStackMasterVersion()) {
            master->setSourceKind(SourceKind::renderedStack);
            master->setDataId(version->uuid());
        } else if (const auto origin = version->master()) {
            master->setSourceId(origin->sourceId());
            master->setDataId(origin->dataId());
        }
    });

    const std::shared_ptr<MOVersion> created = createInitialVersions(context, master, document, catalogs);
    if (!created)
        return failure(internalError(QStringLiteral("No versions could be made of the new master.")), true);

    // The new version takes the note shown on the version it was made from, not the one its
    // image carried (copying keeps a note the target already has).
    QString versionUUID;
    QString createdUUID;
    context->performAndWait([&] {
        versionUUID = version->uuid();
        createdUUID = created->uuid();
    });
    if (const auto document = nl::objectops::libraryDocument(*version)) {
        const auto notes = document->noteManager();
        if (notes && notes->hasNote(versionUUID) && notes->hasNote(createdUUID))
            (void)notes->writeNote(AttributedString(), createdUUID);
    }
    context->performAndWait([&] {
        // What the new file holds stays the new version's own: its size, its median and
        // half-flux diameter (measured on it as on any imported master), and no adjustment (it
        // starts with every step off, see the header).
        const QSizeF canvas(created->canvasWidth(), created->canvasHeight());
        const double median = created->masterMedian();
        const double hfd = created->masterHFD();
        version->copyAttributesAndNoteToVersion(created);
        if (!solution)
            created->setWcs(QString());
        created->setCanvasSize(canvas);
        created->setMasterMedian(median);
        created->setMasterHFD(hfd);
        created->setHasAdjustments(false);
        std::shared_ptr<MOStack> stack;
        if (version->isStackMasterVersion()) {
            if (const auto album = version->album())
                stack = album->implicitStack();
        } else {
            stack = version->stack();
        }
        created->setStack(stack);
    });
    if (solution) {
        const QSize size = created->canvasSize();
        created->updateWCSAttributes(*solution, Rect::make(0, 0, size.width(), size.height()),
                                     tagMagnitudeLimit(), catalogs);
    }
    return created;
}

// ---------------------------------------------------------------------------------------------
// A new version as read at import

std::shared_ptr<MOVersion> MOVersion::versionFromMasterVersion() {
    const graph::ContextPtr context = managedObjectContext();
    if (!context)
        return nullptr;
    std::shared_ptr<MOVersion> created;
    context->performAndWait([&] {
        const auto owner = master();
        const auto original = owner ? owner->masterVersion() : nullptr;
        if (!original)
            return;
        created = original->duplicateVersion();
        if (created)
            created->setStack(stack());
    });
    return created;
}

} // namespace nl
