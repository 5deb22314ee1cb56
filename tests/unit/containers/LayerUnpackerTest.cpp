/*
 * Exercises LayerUnpacker::unpack and LayerUnpacker::measure against tar layers built with
 * LayerBuilder. The cases cover hostile paths, symbolic and hard links that lead out of the
 * target, whiteouts and opaque markers, modes, times and device nodes, compression, damaged
 * archives, byte and entry bounds, hostile sparse headers, extended attributes and ACLs, and stops
 * requested mid-run. Each test builds its layers in an UnpackFixture, unpacks them through
 * runSync, and then checks the target tree, the Result's counters and lists, or the LayerError's
 * reason, entry and description. The fixture's outside folder and its secret file are what most
 * tests look at afterwards to see that nothing beyond the target changed. DeepTree, OpenFileLimit
 * and StopWhen set up very deep trees, a low cap on open files, and stops triggered by inotify
 * events.
 */
#include "containers/LayerUnpacker.h"

#include "LayerBuilder.h"
#include "support/AclValue.h"
#include "support/CaseName.h"
#include "support/FileSizeLimit.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <ostream>
#include <poll.h>
#include <stop_token>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace tavolen::containers {
namespace {

using testing::LayerBuilder;
using Compression = LayerBuilder::Compression;

// A target folder to unpack into and, beside it, a folder with a file no layer may touch.
class UnpackFixture
{
public:
    // Builds the target and the outside folder inside a TemporaryFolder made with no parent given.
    UnpackFixture() { prepare(); }
    // Inside `parent`, for example a folder in memory.
    explicit UnpackFixture(const QString &parent)
        : m_folder(parent)
    {
        // prepare runs only after m_folder is constructed, because it writes into that folder.
        prepare();
    }

    // prepare has already made this folder, so every test may unpack into it or list it right
    // away.
    [[nodiscard]] QString target() const { return m_folder.filePath(QStringLiteral("target")); }
    [[nodiscard]] QString inTarget(const QString &path) const
    {
        // Joins with a slash and does no cleaning. An empty `path` gives the target plus a
        // trailing slash, which QDir still reads as the target; the root listings use this.
        return target() + QLatin1Char('/') + path;
    }
    [[nodiscard]] QByteArray outside() const
    {
        // Returned encoded, so it can be spliced straight into tar entry names and system calls.
        // The AttackCase builders get exactly this value.
        return QFile::encodeName(m_folder.filePath(QStringLiteral("outside")));
    }
    [[nodiscard]] QString layerPath(int index) const
    {
        // For example, index 0 gives layer0.tar. The name always ends in .tar, whatever the
        // builder's compression, which is why the compression cases can say the names tell
        // nothing.
        return m_folder.filePath(QStringLiteral("layer%1.tar").arg(index));
    }

    QStringList write(const std::vector<LayerBuilder> &layers) const
    {
        // The index comes from the paths gathered so far, so the n-th builder goes to
        // layer{n}.tar.
        QStringList files;
        for (const LayerBuilder &layer : layers) {
            files.append(layer.write(layerPath(static_cast<int>(files.size()))));
        }
        // The paths come back in the order given, lowest layer first. The tests pass them to
        // unpack in this order, and later layers win.
        return files;
    }

    // The outside folder still holds exactly its one file, unchanged and linked nowhere else, and
    // neither has a changed mode.
    void expectOutsideUntouched() const
    {
        // The same folder decoded, for the QDir and TemporaryFolder calls that take a QString.
        const QString folder = QFile::decodeName(outside());
        struct stat folderInfo
        {};
        // lstat rather than stat: if a symbolic link had been put in the folder's place, its mode
        // would not be 0750 and the check fails.
        ASSERT_EQ(::lstat(outside().constData(), &folderInfo), 0);
        EXPECT_EQ(folderInfo.st_mode & 07777, 0750U);
        // Hidden is included so that a stray dotfile, such as a whiteout or a marker dropped
        // outside, would show up beside secret.
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QStringLiteral("secret")});
        EXPECT_EQ(m_folder.read(QStringLiteral("outside/secret")), QByteArray("keep"));
        struct stat info
        {};
        ASSERT_EQ(::stat(QFile::encodeName(folder + QStringLiteral("/secret")).constData(), &info),
                  0);
        // A link count of 1 means no hard link to secret was made, whether in the target or
        // anywhere else.
        EXPECT_EQ(info.st_nlink, 1U);
        // The hostile hard-link cases carry mode 04777. A mode that reached this file through a
        // link would show up here.
        EXPECT_EQ(info.st_mode & 07777, 0600U);
    }

private:
    void prepare() const
    {
        // The target is made first, so a test can chmod it or build a DeepTree in it before any
        // unpack.
        QDir().mkpath(target());
        const QByteArray secret
            = QFile::encodeName(m_folder.write(QStringLiteral("outside/secret"), "keep"));
        // Both modes are set explicitly, so the 0600 and 0750 that expectOutsideUntouched checks
        // do not depend on the umask.
        EXPECT_EQ(::chmod(secret.constData(), 0600), 0);
        EXPECT_EQ(::chmod(outside().constData(), 0750), 0);
    }

    testing::TemporaryFolder m_folder;
};

// Gives an empty array both for a file that cannot be opened and for an empty file. Callers can
// tell them apart only when the expected content is not empty.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Uses lstat, so a symbolic link is described as itself. A failure is recorded with the path, and
// the zeroed struct is still returned so the test can go on.
struct stat statOf(const QString &path)
{
    struct stat info
    {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info;
}

// Runs the unpack to its end through runSync. A LayerError it ends with reaches the caller, which
// is how the refusal tests catch it.
LayerUnpacker::Result
unpack(const QStringList &layers, const QString &target, const LayerUnpacker::Options &options = {})
{
    return testing::runSync(LayerUnpacker::unpack(layers, target, options));
}

// A hostile layer set: built from the outside folder's absolute path; `entry` is the entry the
// refusal must name.
struct AttackCase
{
    const char *name;
    // Gets the encoded absolute path of the fixture's outside folder, so the absolute-path cases
    // can point at a folder that really exists.
    std::function<std::vector<LayerBuilder>(const QByteArray &outside)> layers;
    // Only the first "@" matters in practice: each case that uses it places it at the start of the
    // entry's name.
    const char *entry; // "@" stands for the outside folder's path
};

// Cases are named by the name field through the lambda at the end of the instantiation.
class LayerAttack : public ::testing::TestWithParam<AttackCase>
{};

TEST_P(LayerAttack, IsRefusedAndNothingOutsideTheTargetChanges)
{
    const UnpackFixture fixture;
    // The layers are written as layer0.tar, layer1.tar and so on, in the order the case returns
    // them.
    const QStringList files = fixture.write(GetParam().layers(fixture.outside()));
    // For example, "@/pwned" becomes "<fixture>/outside/pwned", the form the refusal is expected
    // to name.
    const QString expectedEntry
        = QString::fromUtf8(QByteArray(GetParam().entry).replace("@", fixture.outside()));
    // Only a LayerError is caught. Any other exception escapes and fails the test, and a return
    // without a throw fails through ADD_FAILURE.
    try {
        unpack(files, fixture.target());
        ADD_FAILURE() << "the layer was applied";
    } catch (const LayerError &error) {
        EXPECT_EQ(error.reason(), LayerError::Reason::UnsafeEntry) << error.what();
        EXPECT_EQ(error.entry(), expectedEntry);
        // The description must quote the entry exactly, between double quotes, after "was refused:
        // its entry".
        EXPECT_TRUE(error.description().contains(QStringLiteral("was refused: its entry \"")
                                                 + expectedEntry + QLatin1Char('"')))
            << error.what();
    }
    // Checked in every case, so a layer that is refused only after writing something outside still
    // fails.
    fixture.expectOutsideUntouched();
}

// Adds the entries in the order given. A layer's entries are applied in this order, which the
// opaque-marker tests rely on.
LayerBuilder layer(std::initializer_list<LayerBuilder::Entry> entries)
{
    LayerBuilder builder;
    for (const LayerBuilder::Entry &entry : entries) {
        builder.add(entry);
    }
    return builder;
}

using B = LayerBuilder;

// For a link, the refusal names the link entry itself ("stolen", "h"), not the path it points to.
// For a folder, the entry's trailing slash is kept, as in "escape/made/".
INSTANTIATE_TEST_SUITE_P(
    Containers,
    LayerAttack,
    ::testing::Values(
        AttackCase{"AbsolutePath",
                   [](const QByteArray &out) {
                       return std::vector{layer({B::file(out + "/pwned", "x")})};
                   },
                   "@/pwned"},
        AttackCase{"DotDotEscape",
                   [](const QByteArray &) {
                       return std::vector{layer({B::file("../outside/pwned", "x")})};
                   },
                   "../outside/pwned"},
        AttackCase{"DotDotAfterAFolder",
                   [](const QByteArray &) {
                       // "a/../../outside" first goes down into a and then climbs two levels. It
                       // ends outside the target even though it starts inside it.
                       return std::vector{layer({B::file("a/../../outside/pwned", "x")})};
                   },
                   "a/../../outside/pwned"},
        AttackCase{"WriteThroughSymlinkToOutside",
                   [](const QByteArray &out) {
                       return std::vector{
                           layer({B::symlink("escape", out), B::file("escape/pwned", "x")})};
                   },
                   "escape/pwned"},
        AttackCase{"WriteThroughRelativeSymlinkToOutside",
                   [](const QByteArray &) {
                       return std::vector{layer(
                           {B::symlink("escape", "../outside"), B::file("escape/pwned", "x")})};
                   },
                   "escape/pwned"},
        AttackCase{"WriteThroughSymlinkOfALowerLayer",
                   [](const QByteArray &out) {
                       // The symbolic link comes from a lower layer. It is already in the target
                       // when the second layer is applied, so the check must look at what is on
                       // disk, not only at the current layer.
                       return std::vector{layer({B::symlink("escape", out)}),
                                          layer({B::file("escape/pwned", "x")})};
                   },
                   "escape/pwned"},
        AttackCase{
            "FolderThroughSymlinkToOutside",
            [](const QByteArray &out) {
                return std::vector{layer({B::symlink("escape", out), B::folder("escape/made")})};
            },
            "escape/made/"},
        AttackCase{"HardLinkToAbsolutePath",
                   [](const QByteArray &out) {
                       // The link's target is an absolute path outside. The entry named "stolen"
                       // itself would land inside the target.
                       return std::vector{layer({B::hardLink("stolen", out + "/secret")})};
                   },
                   "stolen"},
        AttackCase{"HardLinkThroughDotDot",
                   [](const QByteArray &) {
                       return std::vector{layer({B::hardLink("stolen", "../outside/secret")})};
                   },
                   "stolen"},
        AttackCase{"HardLinkThroughSymlink",
                   [](const QByteArray &out) {
                       return std::vector{layer(
                           {B::symlink("escape", out), B::hardLink("stolen", "escape/secret")})};
                   },
                   "stolen"},
        // The link itself stays inside; the data and mode it carries would land on the file that
        // the symbolic link names.
        AttackCase{"HardLinkToASymlinkToOutside",
                   [](const QByteArray &out) {
                       return std::vector{layer({B::symlink("n", out + "/secret"),
                                                 B::hardLink("h", "n", "pwned", 04777)})};
                   },
                   "h"},
        AttackCase{"HardLinkToARelativeSymlinkToOutside",
                   [](const QByteArray &) {
                       return std::vector{layer({B::symlink("n", "../outside/secret"),
                                                 B::hardLink("h", "n", "pwned", 04777)})};
                   },
                   "h"},
        AttackCase{"HardLinkToASymlinkOfALowerLayer",
                   [](const QByteArray &out) {
                       // The link target "etc/n" stays inside the target by name. Only the
                       // symbolic link that a lower layer left there leads it out.
                       return std::vector{layer({B::symlink("etc/n", out + "/secret")}),
                                          layer({B::hardLink("h", "etc/n", {}, 04777)})};
                   },
                   "h"},
        AttackCase{"WhiteoutThroughDotDot",
                   [](const QByteArray &) {
                       // A whiteout entry's path is checked like any other entry's path, before
                       // its name is read as a whiteout.
                       return std::vector{layer({B::file("../outside/.wh.secret", "")})};
                   },
                   "../outside/.wh.secret"},
        AttackCase{"WhiteoutWithAbsolutePath",
                   [](const QByteArray &out) {
                       return std::vector{layer({B::file(out + "/.wh.secret", "")})};
                   },
                   "@/.wh.secret"},
        AttackCase{"WhiteoutThroughSymlink",
                   [](const QByteArray &out) {
                       return std::vector{layer({B::symlink("escape", out)}),
                                          layer({B::file("escape/.wh.secret", "")})};
                   },
                   "escape/.wh.secret"},
        AttackCase{"OpaqueFolderThroughSymlink",
                   [](const QByteArray &out) {
                       // The opaque marker's folder is reached through a lower layer's symbolic
                       // link. Honouring the marker would empty the outside folder.
                       return std::vector{layer({B::symlink("escape", out)}),
                                          layer({B::file("escape/.wh..wh..opq", "")})};
                   },
                   "escape/.wh..wh..opq"},
        AttackCase{"WhiteoutOfDotDot",
                   [](const QByteArray &) {
                       // Without its ".wh." prefix, the name is "..", which would name a's parent
                       // and not an entry inside a.
                       return std::vector{layer({B::folder("a"), B::file("a/.wh...", "")})};
                   },
                   "a/.wh..."}),
    [](const ::testing::TestParamInfo<AttackCase> &test) { return test.param.name; });

// The second layer changes every kind of lower entry: it whites out a file and a whole folder,
// makes b opaque, replaces a symbolic link, a folder and a file with another kind, and whites out
// a name in a folder that does not exist.
TEST(LayerUnpacker, WhiteoutsAndOpaqueFoldersHideLowerLayersOnly)
{
    const UnpackFixture fixture;
    const QByteArray secret = fixture.outside() + "/secret";
    // The first layer's conf is a symbolic link to the outside secret. The second layer's file
    // conf must replace that link, not be written through it.
    const QStringList files = fixture.write({
        layer({B::folder("a"),
               B::file("a/keep", "k"),
               B::file("a/gone", "g"),
               B::folder("b"),
               B::file("b/x", "x"),
               B::folder("b/inner"),
               B::file("b/inner/y", "y"),
               B::folder("c"),
               B::file("c/z", "z"),
               B::symlink("conf", secret),
               B::folder("d"),
               B::file("d/old", "o"),
               B::file("top", "1")}),
        // The opaque marker comes after this layer's own file in b: that file stays.
        layer({B::file("b/new", "n"),
               B::file("b/.wh..wh..opq", ""),
               B::file("a/.wh.gone", ""),
               B::file(".wh.c", ""),
               B::file("missing/.wh.nothing", ""),
               B::file("conf", "replaced"),
               B::file("d", "now a file"),
               B::folder("top"),
               B::file("top/inside", "i")}),
    });
    unpack(files, fixture.target());

    // Hidden and System are listed, so a whiteout or opaque marker left on disk, or a stray FIFO,
    // would show up in the listing.
    const auto list = [&](const QString &folder) {
        return QDir(fixture.inTarget(folder))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDir::Name);
    };
    // Neither c (whited out whole) nor "missing" is listed. A whiteout inside a folder that no
    // layer made does not create that folder.
    EXPECT_EQ(list(QString()),
              (QStringList{QStringLiteral("a"),
                           QStringLiteral("b"),
                           QStringLiteral("conf"),
                           QStringLiteral("d"),
                           QStringLiteral("top")}));
    // a/gone is gone and a/keep stays: a whiteout hides exactly its one name.
    EXPECT_EQ(list(QStringLiteral("a")), QStringList{QStringLiteral("keep")});
    // b/x and the whole b/inner came from the lower layer, so the opaque marker hides them. b/new
    // stays because it belongs to the same layer as the marker.
    EXPECT_EQ(list(QStringLiteral("b")), QStringList{QStringLiteral("new")});
    EXPECT_EQ(contentOf(fixture.inTarget(QStringLiteral("b/new"))), QByteArray("n"));
    // A file replaces a lower symbolic link instead of writing through it.
    EXPECT_TRUE(S_ISREG(statOf(fixture.inTarget(QStringLiteral("conf"))).st_mode));
    EXPECT_EQ(contentOf(fixture.inTarget(QStringLiteral("conf"))), QByteArray("replaced"));
    // The lower folder d, with d/old in it, has been replaced by a file. The lower file top has
    // become a folder holding inside.
    EXPECT_EQ(contentOf(fixture.inTarget(QStringLiteral("d"))), QByteArray("now a file"));
    EXPECT_EQ(contentOf(fixture.inTarget(QStringLiteral("top/inside"))), QByteArray("i"));
    fixture.expectOutsideUntouched();
}

// Folder modes and times are applied once the layer is written; a folder that a later entry of
// the same layer replaced by a symbolic link must not lead them outside.
TEST(LayerUnpacker, FolderModesDoNotFollowALaterSymlink)
{
    // Strips the trailing "/outside", so for an outside of "/t/outside" this gives "/t", the
    // folder the fixture itself lives in.
    const UnpackFixture fixture;
    const QByteArray above = fixture.outside().chopped(QByteArray("/outside").size());
    // x/outside and x/outside/secret are written as real entries, and then x becomes a link to the
    // fixture's folder. Through that link, "x/outside/secret" now names the real secret, and the
    // deferred 0777 and 04777 must not reach it.
    const QStringList files = fixture.write({layer({B::folder("x"),
                                                    B::folder("x/outside", 0777),
                                                    B::file("x/outside/secret", "x", 04777),
                                                    B::symlink("x", above)})});
    unpack(files, fixture.target());
    // x is left as the symbolic link the later entry made. The folder it replaced is not restored.
    EXPECT_EQ(QFileInfo(fixture.inTarget(QStringLiteral("x"))).symLinkTarget(),
              QFile::decodeName(above));
    fixture.expectOutsideUntouched();
}

TEST(LayerUnpacker, KeepsModesTimesLinksFifosAndUtf8Names)
{
    // Times are whole seconds since the epoch, compared with st_mtime below.
    const UnpackFixture fixture;
    B::Entry configFolder = B::folder("etc", 0750);
    configFolder.mtime = 1'000'000'000;
    B::Entry config = B::file("etc/app.conf", "setting=1\n", 0640);
    config.mtime = 1'100'000'000;
    // "./" is the layer's root entry. Its mode and time are reported in the Result and not applied
    // to the target.
    B::Entry root = B::folder("./", 0777);
    root.mtime = 1'200'000'000;
    // The target starts at 0700, so that a root entry applied to it would show up as 0777.
    ASSERT_EQ(::chmod(QFile::encodeName(fixture.target()).constData(), 0700), 0);
    const QStringList files = fixture.write({layer({root,
                                                    configFolder,
                                                    config,
                                                    B::file("bin/tool", "#!/bin/sh\n", 0755),
                                                    B::hardLink("bin/tool2", "bin/tool"),
                                                    B::symlink("bin/sh", "/bin/busybox"),
                                                    B::node("run/pipe", AE_IFIFO, 0, 0620),
                                                    B::node("dev/sda", AE_IFBLK, makedev(8, 0)),
                                                    B::node("dev/null", AE_IFCHR, makedev(1, 3)),
                                                    B::hardLink("dev/disk", "dev/sda"),
                                                    B::file("données/é.txt", "utf-8")})});
    const LayerUnpacker::Result result = unpack(files, fixture.target());

    const struct stat folder = statOf(fixture.inTarget(QStringLiteral("etc")));
    EXPECT_EQ(folder.st_mode & 07777, 0750U);
    EXPECT_EQ(folder.st_mtime, 1'000'000'000);
    const struct stat file = statOf(fixture.inTarget(QStringLiteral("etc/app.conf")));
    EXPECT_EQ(file.st_mode & 07777, 0640U);
    EXPECT_EQ(file.st_mtime, 1'100'000'000);
    EXPECT_EQ(contentOf(fixture.inTarget(QStringLiteral("etc/app.conf"))),
              QByteArray("setting=1\n"));
    // A folder the layer does not name is made on the way.
    EXPECT_EQ(statOf(fixture.inTarget(QStringLiteral("bin"))).st_mode & 07777, 0755U);
    // The hard link is kept as one inode, not as a second copy.
    EXPECT_EQ(statOf(fixture.inTarget(QStringLiteral("bin/tool"))).st_ino,
              statOf(fixture.inTarget(QStringLiteral("bin/tool2"))).st_ino);
    // The link target is stored as given, absolute path and all. It is not rewritten to point
    // inside the target.
    EXPECT_EQ(QFileInfo(fixture.inTarget(QStringLiteral("bin/sh"))).symLinkTarget(),
              QStringLiteral("/bin/busybox"));
    const struct stat pipe = statOf(fixture.inTarget(QStringLiteral("run/pipe")));
    EXPECT_TRUE(S_ISFIFO(pipe.st_mode));
    EXPECT_EQ(pipe.st_mode & 07777, 0620U);
    EXPECT_EQ(contentOf(fixture.inTarget(QStringLiteral("données/é.txt"))), QByteArray("utf-8"));

    // Device nodes are left out, and links to them with them.
    EXPECT_EQ(QDir(fixture.inTarget(QStringLiteral("dev")))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              QStringList());
    // Two nodes, dev/sda and dev/null, are counted and listed. dev/disk, a hard link to dev/sda,
    // is left out with it but appears in neither.
    EXPECT_EQ(result.skippedDeviceCount, 2U);
    EXPECT_EQ(result.skippedDevices,
              (QStringList{QStringLiteral("dev/sda"), QStringLiteral("dev/null")}));

    // The root entry is recorded for the image, and the target keeps its own mode.
    EXPECT_EQ(statOf(fixture.target()).st_mode & 07777, 0700U);
    ASSERT_TRUE(result.rootFolder.has_value());
    EXPECT_EQ(result.rootFolder->mode, 0777U);
    // The root entry's time is reported as given in the layer.
    EXPECT_EQ(result.rootFolder->modified.tv_sec, 1'200'000'000);
}

class LayerCompression : public ::testing::TestWithParam<Compression>
{};

TEST_P(LayerCompression, IsRecognisedByContent)
{
    const UnpackFixture fixture;
    // Both layers use the same compression, so each case checks one format across two files and
    // the upper layer's override.
    LayerBuilder lower(GetParam());
    lower.add(B::file("a", "lower")).add(B::file("b", "b"));
    LayerBuilder upper(GetParam());
    upper.add(B::file("a", "upper"));
    // The layer files' names say nothing about their compression.
    unpack(fixture.write({lower, upper}), fixture.target());
    EXPECT_EQ(contentOf(fixture.inTarget(QStringLiteral("a"))), QByteArray("upper"));
    EXPECT_EQ(contentOf(fixture.inTarget(QStringLiteral("b"))), QByteArray("b"));
}

INSTANTIATE_TEST_SUITE_P(Containers,
                         LayerCompression,
                         ::testing::Values(Compression::None, Compression::Gzip, Compression::Zstd),
                         [](const ::testing::TestParamInfo<Compression> &test) {
                             // None falls through to the shared "Plain" after the switch, and so
                             // does any value the switch does not list.
                             switch (test.param) {
                             case Compression::Gzip:
                                 return std::string("Gzip");
                             case Compression::Zstd:
                                 return std::string("Zstd");
                             case Compression::None:
                                 break;
                             }
                             return std::string("Plain");
                         });

// The fixed seed 42 makes the bytes the same on every run. Random bytes barely compress, so the
// compressed layers stay close to their plain size.
QByteArray noise(qsizetype size)
{
    // Each of the bytes is overwritten in the loop, so uninitialised storage is fine here.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (char &byte : bytes) {
        byte = static_cast<char>(generator.bounded(256));
    }
    return bytes;
}

// A layer file that cannot be applied: how to damage it, and the reason expected.
struct DamagedCase
{
    const char *name;
    Compression compression;
    // Any fraction above 0 builds a real archive and truncates it. The Unreadable case ignores
    // this field.
    double keptFraction; // of the written file; 0 writes text that is no archive at all
    LayerError::Reason reason;
};

class DamagedLayer : public ::testing::TestWithParam<DamagedCase>
{};

TEST_P(DamagedLayer, FailsWithAClearError)
{
    const UnpackFixture fixture;
    const DamagedCase &damage = GetParam();
    const QString path = fixture.layerPath(0);
    // The missing-file case writes nothing, so the layer path does not exist at all.
    if (damage.reason == LayerError::Reason::Unreadable) {
        // no file at all
    } else if (damage.keptFraction == 0) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("This is a text file, not an image layer.\n");
    } else {
        // With about 256 KiB of noise in "big", a cut at half the file lands inside big's data for
        // every compression. The folder comes first so that its deferred 0555 would be visible if
        // it were ever applied.
        LayerBuilder(damage.compression)
            .add(B::folder("folder", 0555))
            .add(B::file("first", "1"))
            .add(B::file("big", noise(qsizetype(256) << 10)))
            .add(B::file("last", "2"))
            .write(path);
        QFile file(path);
        // resize with a smaller size cuts the file down. For example, a file of 263,000 bytes kept
        // at 0.5 keeps 131,500 bytes.
        ASSERT_TRUE(file.resize(static_cast<qint64>(file.size() * damage.keptFraction)));
    }
    try {
        unpack({path}, fixture.target());
        ADD_FAILURE() << "the damaged layer was applied";
    } catch (const LayerError &error) {
        EXPECT_EQ(error.reason(), damage.reason) << error.what();
        EXPECT_EQ(error.layerFile(), path);
        // The description starts with the layer's path, so the message names the file that failed.
        EXPECT_TRUE(error.description().startsWith(QStringLiteral("The image layer ") + path))
            << error.what();
    }
    // "last" comes after the cut, so it must not be found in the target.
    EXPECT_FALSE(QFileInfo::exists(fixture.inTarget(QStringLiteral("last"))));
    // Nothing is applied after the failure, the folder's deferred mode included.
    struct stat folder
    {};
    // The folder exists only in the truncated cases. When it is there, a mode of 0555 would mean
    // the deferred settling ran despite the failure.
    if (::lstat(QFile::encodeName(fixture.inTarget(QStringLiteral("folder"))).constData(), &folder)
        == 0) {
        EXPECT_NE(folder.st_mode & 07777, 0555U);
    }
}

// MissingFile's compression and fraction are never used, because its Unreadable reason picks the
// branch that writes no file.
INSTANTIATE_TEST_SUITE_P(
    Containers,
    DamagedLayer,
    ::testing::Values(
        DamagedCase{"TruncatedTar", Compression::None, 0.5, LayerError::Reason::Corrupt},
        DamagedCase{"TruncatedGzip", Compression::Gzip, 0.5, LayerError::Reason::Corrupt},
        DamagedCase{"TruncatedZstd", Compression::Zstd, 0.5, LayerError::Reason::Corrupt},
        DamagedCase{"NotAnArchive", Compression::None, 0, LayerError::Reason::Corrupt},
        DamagedCase{"MissingFile", Compression::None, 1, LayerError::Reason::Unreadable}),
    [](const ::testing::TestParamInfo<DamagedCase> &test) { return test.param.name; });

// An entry path that is absurdly deep or long, or a hard link to one.
struct OversizedCase
{
    const char *name;
    QByteArray path;
    // An empty linkTarget means a regular file is written at `path` instead of a hard link.
    QByteArray linkTarget; // empty: a file
};

class OversizedEntry : public ::testing::TestWithParam<OversizedCase>
{};

TEST_P(OversizedEntry, IsRefusedBeforeAnythingIsWritten)
{
    const UnpackFixture fixture;
    const OversizedCase &oversized = GetParam();
    LayerBuilder builder;
    // The earlier entry is written and kept. The check below expects it to be the only thing in
    // the target, so the oversized entry must leave nothing, not even folders on the way.
    builder.add(B::file("before", "b"));
    builder.add(oversized.linkTarget.isEmpty() ? B::file(oversized.path, "x")
                                               : B::hardLink(oversized.path, oversized.linkTarget));
    try {
        unpack(fixture.write({builder}), fixture.target());
        ADD_FAILURE() << "the layer was applied";
    } catch (const LayerError &error) {
        EXPECT_EQ(error.reason(), LayerError::Reason::UnsafeEntry) << error.what();
        EXPECT_EQ(error.entry(), QString::fromUtf8(oversized.path));
        // The message names the entry, shortened.
        EXPECT_LT(error.description().size(), 600) << error.what();
        // Every case's path begins with "a/a/", so the shortened form must keep at least its
        // start.
        EXPECT_TRUE(error.description().contains(QStringLiteral("was refused: its entry \"a/a/")))
            << error.what();
    }
    EXPECT_EQ(QDir(fixture.target())
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList{QStringLiteral("before")});
}

// nested(3) is "a/a/a/f". nested(2, "xx") is "xx/xx/f". The result is depth times the folder plus
// a slash, and then "f".
QByteArray nested(int depth, const QByteArray &folder = "a")
{
    return (folder + '/').repeated(depth) + "f";
}

// Sizes of the paths: 60,000 levels come to 120,001 bytes. 257 levels come to 515 bytes. 4 + 20 ×
// 251 + 1 = 5,025 bytes for the long names. The hard link's target has 300 levels.
INSTANTIATE_TEST_SUITE_P(
    Containers,
    OversizedEntry,
    ::testing::Values(
        OversizedCase{"SixtyThousandFoldersDeep", nested(60'000), {}},
        OversizedCase{"DeeperThanTheBound", nested(257), {}},
        OversizedCase{"LongerThanTheSystemAllows", "a/a/" + nested(20, QByteArray(250, 'x')), {}},
        OversizedCase{"HardLinkToADeepPath", "a/a/h", nested(300)}),
    testing::CaseName());

// A chain of folders `levels` deep at `name` in `folder`, made by descriptor (its paths are far
// too long to name); removed on destruction, a level at a time, if a test leaves it behind.
class DeepTree
{
public:
    DeepTree(const QString &folder, QByteArray name, int levels)
        : m_folder(
            ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
        , m_name(std::move(name))
    {
        // A duplicate is used so that m_folder stays open for the destructor, while the loop
        // closes one descriptor per level.
        int parent = ::fcntl(m_folder, F_DUPFD_CLOEXEC, 0);
        QByteArray child = m_name;
        // The loop stops early if a level cannot be opened. The EXPECT after it then reports the
        // failure.
        for (int level = 0; level < levels && parent >= 0; ++level) {
            EXPECT_EQ(::mkdirat(parent, child.constData(), 0755), 0);
            const int next
                = ::openat(parent, child.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(parent);
            parent = next;
            // Only the first level takes the given name. Every deeper one is called "d", so three
            // levels give name/d/d.
            child = "d";
        }
        EXPECT_GE(parent, 0);
        // The FIFO sits only at the bottom level, so the removal must reach the bottom before the
        // tree's top can go.
        EXPECT_EQ(::mknodat(parent, "fifo", S_IFIFO | 0600, 0), 0);
        ::close(parent);
    }
    ~DeepTree()
    {
        // Moves the second level up in place of the first, until one is left.
        for (;;) {
            // O_NOFOLLOW and O_DIRECTORY make the open fail once an unpack has replaced the top
            // with a file or a link, and the cleanup then stops there.
            const int top = ::openat(
                m_folder, m_name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (top < 0) {
                break;
            }
            ::unlinkat(top, "fifo", 0);
            // The child "d" is moved up beside the top as ".next". The emptied top is then removed
            // and ".next" takes its name. Each round removes one level with only two descriptors
            // open, whatever the depth.
            const bool deeper = ::renameat(top, "d", m_folder, ".next") == 0;
            ::close(top);
            ::unlinkat(m_folder, m_name.constData(), AT_REMOVEDIR);
            // No child could be moved, so the level just removed was the last one.
            if (!deeper) {
                break;
            }
            ::renameat(m_folder, ".next", m_folder, m_name.constData());
        }
        ::close(m_folder);
    }
    DeepTree(const DeepTree &) = delete;
    DeepTree &operator=(const DeepTree &) = delete;

private:
    int m_folder;
    QByteArray m_name;
};

// While alive, this process can have at most `count` files open.
class OpenFileLimit
{
public:
    // Only the soft limit is lowered. The hard limit is kept, so the destructor can raise the
    // limit again.
    explicit OpenFileLimit(rlim_t count)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = count;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Put back on destruction, so a block scope limits the cap to the unpack alone.
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_previous); }
    OpenFileLimit(const OpenFileLimit &) = delete;
    OpenFileLimit &operator=(const OpenFileLimit &) = delete;

private:
    rlimit m_previous{};
};

// A later layer that removes a folder tree 20,000 levels deep.
struct DeepRemovalCase
{
    const char *name;
    LayerBuilder::Entry entry;
    // When false, nothing at all, not even a symbolic link, may be left at "deep".
    bool replaced; // a file "deep" is left in its place
};

class DeepTreeRemoval : public ::testing::TestWithParam<DeepRemovalCase>
{};

TEST_P(DeepTreeRemoval, WorksWithFewOpenFiles)
{
    // Removing 20,000 folders takes a minute on some disks; a folder in memory is quick.
    const UnpackFixture fixture(QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                    ? QStringLiteral("/dev/shm")
                                    : QDir::tempPath());
    // The tree is made before the unpack, so it stands for what a lower layer left at "deep".
    const DeepTree tree(fixture.target(), "deep", 20'000);
    const QStringList files = fixture.write({layer({GetParam().entry})});
    {
        // 64 descriptors against 20,000 levels: the removal cannot hold one descriptor per level.
        const OpenFileLimit limit(64);
        unpack(files, fixture.target());
    }
    const QFileInfo deep(fixture.inTarget(QStringLiteral("deep")));
    if (GetParam().replaced) {
        EXPECT_TRUE(deep.isFile());
    } else {
        // exists() follows links, so isSymLink is checked as well to catch a dangling link left at
        // "deep".
        EXPECT_FALSE(deep.exists() || deep.isSymLink());
    }
}

// Requests a stop, from a thread of its own, once an event of `mask` happens to the folder at
// `path` or in it (the first one, or the first that `when` accepts).
class StopWhen
{
public:
    using Event = std::function<bool(const inotify_event &)>;

    // The watch is added before the thread starts, so no event that comes after construction is
    // missed.
    StopWhen(const QString &path, std::stop_source stopping, quint32 mask, Event when = {})
        : m_events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(::inotify_add_watch(m_events, QFile::encodeName(path).constData(), mask), 0);
        m_watcher = std::thread([this, stopping = std::move(stopping), when = std::move(when)] {
            // The buffer is aligned for inotify_event, so the casts to records inside it are
            // aligned too.
            alignas(inotify_event) char events[4096];
            while (!m_done) {
                pollfd ready{m_events, POLLIN, 0};
                // A 10 ms poll lets the loop notice m_done between reads. A poll with nothing
                // ready counts as an empty read.
                const ssize_t size
                    = ::poll(&ready, 1, 10) > 0 ? ::read(m_events, events, sizeof events) : 0;
                // The records have variable length: each is the fixed header plus event->len bytes
                // of name. For example, a 16-byte header with a 16-byte name moves `at` on by 32.
                for (ssize_t at = 0; at < size;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                    if (!when || when(*event)) {
                        // Returns right after the request, so at most one stop is ever requested,
                        // whatever events follow.
                        stopping.request_stop();
                        return;
                    }
                    at += ssize_t(sizeof(inotify_event) + event->len);
                }
            }
        });
    }
    ~StopWhen()
    {
        // The thread is joined before the descriptor is closed, so the watcher never reads a
        // closed or reused descriptor.
        m_done = true;
        m_watcher.join();
        ::close(m_events);
    }
    StopWhen(const StopWhen &) = delete;
    StopWhen &operator=(const StopWhen &) = delete;

private:
    int m_events;
    // Atomic because the destructor writes it while the watcher thread reads it.
    std::atomic<bool> m_done = false;
    std::thread m_watcher;
};

// A stop requested once the removal has begun ends it there, with the tree's top still in place.
TEST_P(DeepTreeRemoval, EndsWhenAStopIsRequested)
{
    const UnpackFixture fixture(QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                    ? QStringLiteral("/dev/shm")
                                    : QDir::tempPath());
    const DeepTree tree(fixture.target(), "deep", 20'000);
    const QStringList files = fixture.write({layer({GetParam().entry})});
    std::stop_source stopping;
    LayerUnpacker::Options options;
    options.stop = stopping.get_token();
    {
        // IN_OPEN on the deep folder fires when the removal first opens it, which requests the
        // stop early in the removal.
        const StopWhen watch(fixture.inTarget(QStringLiteral("deep")), stopping, IN_OPEN);
        try {
            unpack(files, fixture.target(), options);
            ADD_FAILURE() << "the unpack ran to its end";
        } catch (const LayerError &error) {
            // Any LayerError ends up here, but only the Stopped reason passes.
            EXPECT_EQ(error.reason(), LayerError::Reason::Stopped) << error.what();
        }
    }
    EXPECT_TRUE(stopping.stop_requested());
    // The removal ended early, so the tree's top is still a folder.
    EXPECT_TRUE(QFileInfo(fixture.inTarget(QStringLiteral("deep"))).isDir());
}

INSTANTIATE_TEST_SUITE_P(
    Containers,
    DeepTreeRemoval,
    ::testing::Values(DeepRemovalCase{"ReplacedByAFile", B::file("deep", "now a file"), true},
                      DeepRemovalCase{"HiddenByAWhiteout", B::file(".wh.deep", ""), false},
                      DeepRemovalCase{
                          "HiddenByAnOpaqueFolder", B::file(".wh..wh..opq", ""), false}),
    testing::CaseName());

// The bytes the files below `folder` occupy on disk.
quint64 allocatedBelow(const QString &folder)
{
    quint64 bytes = 0;
    QDirIterator files(
        folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        bytes += static_cast<quint64>(statOf(files.next()).st_blocks) * 512U;
    }
    return bytes;
}

// A layer measured against a bound on what unpacking may write, in bytes or in entries.
struct BoundCase
{
    enum class Unit { Bytes, Entries };

    const char *name;
    // Called when the test runs, so the large builders are only made for the case being run.
    std::function<LayerBuilder()> layer;
    quint64 limit;
    // Whether the layer is expected to apply whole under `limit`.
    bool fits;
    Unit unit = Unit::Bytes;
};

class LayerBound : public ::testing::TestWithParam<BoundCase>
{};

TEST_P(LayerBound, StopsAtTheBoundNamingImageAndBound)
{
    const UnpackFixture fixture;
    const BoundCase &bound = GetParam();
    const QStringList files = fixture.write({bound.layer()});
    LayerUnpacker::Options options;
    const bool inBytes = bound.unit == BoundCase::Unit::Bytes;
    (inBytes ? options.byteLimit : options.entryLimit) = bound.limit;
    options.imageName = QStringLiteral("registry.example/app:1");
    try {
        const LayerUnpacker::Result result = unpack(files, fixture.target(), options);
        EXPECT_TRUE(bound.fits) << "the layer was applied whole";
        // A layer that fits reports a count within the bound, so a bound equal to the count is
        // allowed.
        EXPECT_LE(inBytes ? result.countedBytes : result.countedEntries, bound.limit);
    } catch (const LayerError &error) {
        EXPECT_FALSE(bound.fits) << error.what();
        EXPECT_EQ(error.reason(), LayerError::Reason::TooLarge) << error.what();
        EXPECT_TRUE(error.description().contains(QStringLiteral("registry.example/app:1")))
            << error.what();
        // For a mebibyte this expects "more than the 1048576 bytes". For the entry bound it
        // expects "more than the 100 entries".
        EXPECT_TRUE(error.description().contains(
            QStringLiteral("more than the %1 %2")
                .arg(bound.limit)
                .arg(inBytes ? QStringLiteral("bytes") : QStringLiteral("entries"))))
            << error.what();
    }
    // Checked even when the layer was refused. What reached the disk must stay within the bound,
    // so writing has to stop before the bound is passed, not after.
    if (inBytes) {
        EXPECT_LE(allocatedBelow(fixture.target()), bound.limit);
    }
}

LayerBuilder filesOf(int count, const QByteArray &content)
{
    // Gzip, so large runs of identical bytes take little space in the layer but still count in
    // full once unpacked.
    LayerBuilder builder(Compression::Gzip);
    for (int index = 0; index < count; ++index) {
        builder.add(B::file("f" + QByteArray::number(index), content));
    }
    return builder;
}

// A layer of `count` entries, the one made for each index.
LayerBuilder entriesOf(int count, const std::function<B::Entry(const QByteArray &index)> &entry)
{
    LayerBuilder builder;
    for (int index = 0; index < count; ++index) {
        // The index is given as decimal text, for example "7" for the eighth entry.
        builder.add(entry(QByteArray::number(index)));
    }
    return builder;
}

// 1,048,576 bytes, the byte bound most cases use.
constexpr quint64 boundMebibyte = quint64{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Containers,
    LayerBound,
    ::testing::Values(
        BoundCase{"ZerosPastTheBound",
                  [] { return filesOf(1, QByteArray(qsizetype(4) << 20, '\0')); },
                  boundMebibyte,
                  false},
        // Each region of a sparse file takes a block of its own on disk.
        BoundCase{"SparseRegionsCountAsWritten",
                  [] {
                      // An offset every 64 KiB across 64 MiB gives 1,024 regions. At 4 KiB a
                      // block, that is 4 MiB counted.
                      std::vector<la_int64_t> offsets;
                      for (la_int64_t offset = 0; offset < (la_int64_t{64} << 20);
                           offset += 65536) {
                          offsets.push_back(offset);
                      }
                      LayerBuilder builder;
                      builder.add(B::sparse("sparse", la_int64_t{64} << 20, offsets));
                      return builder;
                  },
                  boundMebibyte,
                  false},
        // Regions of a hostile sparse map that overlap are read, and written, each time.
        BoundCase{"OverlappingSparseRegionsCountEveryByte",
                  [] {
                      // Four regions of 512 KiB all start at 0. The file is 512 KiB, but 2 MiB of
                      // data is read and written, twice the bound.
                      constexpr la_int64_t region = la_int64_t{512} << 10;
                      B::Entry entry;
                      entry.path = "sparse";
                      entry.sparseLength = region;
                      entry.regions.assign(4, {0, region});
                      entry.content = QByteArray(4 * region, 'y');
                      LayerBuilder builder;
                      builder.add(entry);
                      return builder;
                  },
                  boundMebibyte,
                  false},
        BoundCase{"EveryEntryCountsABlock", [] { return filesOf(300, {}); }, boundMebibyte, false},
        // 20 entries, each 20 folders below one that no entry names.
        BoundCase{"FoldersMadeOnTheWayCountABlockEach",
                  [] {
                      // Each path is "i<n>/" plus 19 "d/" and then "f": 20 folders per entry. That
                      // makes 400 folders and 20 files, 420 blocks, about 1.7 MB.
                      return entriesOf(20, [](const QByteArray &index) {
                          return B::file("i" + index + "/" + QByteArray("d/").repeated(19) + "f",
                                         {});
                      });
                  },
                  boundMebibyte,
                  false},
        // 200 blocks of files, and 600 KB of attributes.
        BoundCase{"AttributesCountTheirBytes",
                  [] {
                      // 200 blocks are 819,200 bytes and 200 × 3,000 bytes of attributes are
                      // 600,000. Each alone fits under 1,048,576; together, 1,419,200 do not.
                      return entriesOf(200, [](const QByteArray &index) {
                          B::Entry entry = B::file("f" + index, {});
                          entry.attributes = {{"user.note", QByteArray(3'000, 'a')}};
                          return entry;
                      });
                  },
                  boundMebibyte,
                  false},
        BoundCase{"WhiteoutsAndOpaqueMarkersCountABlockEach",
                  [] {
                      // 150 whiteouts and 150 opaque markers make 300 entries that write nothing,
                      // yet each counts a block.
                      LayerBuilder builder;
                      for (int index = 0; index < 150; ++index) {
                          builder.add(B::file(".wh.gone" + QByteArray::number(index), {}))
                              .add(B::file("d" + QByteArray::number(index) + "/.wh..wh..opq", {}));
                      }
                      return builder;
                  },
                  boundMebibyte,
                  false},
        BoundCase{"DeviceNodesLeftOutCountABlockEach",
                  [] {
                      // None of the 300 nodes is made, but each is counted like an entry that is
                      // written.
                      return entriesOf(300, [](const QByteArray &index) {
                          return B::node("dev/n" + index, AE_IFCHR, makedev(1, 3));
                      });
                  },
                  boundMebibyte,
                  false},
        // What entries that are not written carry is decompressed to reach the next entry.
        BoundCase{"DataOfWhiteoutsAndOpaqueMarkersCounts",
                  [] {
                      // Two entries of 768 KiB of zeros make 1.5 MiB to decompress, though zstd
                      // keeps the layer small and neither entry writes data.
                      const QByteArray zeros(qsizetype{768} << 10, '\0');
                      LayerBuilder builder(Compression::Zstd);
                      builder.add(B::file(".wh.gone", zeros)).add(B::file("d/.wh..wh..opq", zeros));
                      return builder;
                  },
                  boundMebibyte,
                  false},
        BoundCase{"DataOfHardLinksCounts",
                  [] {
                      // The hard link carries 2 MiB that is never written to any file, but it must
                      // be read past to reach the next entry.
                      LayerBuilder builder;
                      builder.add(B::file("a", "x"))
                          .add(B::hardLink("h", "a", QByteArray(qsizetype{2} << 20, '\1')));
                      return builder;
                  },
                  boundMebibyte,
                  false},
        // Three entries whose headers take half a megabyte each.
        BoundCase{"HeadersCountWhatTheyTakeBeyondABlock",
                  [] {
                      // 3 × 500,000 bytes of pax comment is about 1.5 MB of headers for entries
                      // with no data.
                      return entriesOf(3, [](const QByteArray &index) {
                          B::Entry entry = B::file("f" + index, {});
                          entry.paxRecords = {{"comment", QByteArray(500'000, 'c')}};
                          return entry;
                      });
                  },
                  boundMebibyte,
                  false},
        BoundCase{"ABoundOfNothing", [] { return filesOf(1, "x"); }, 0, false},
        BoundCase{"EntriesPastTheEntryBound",
                  [] { return filesOf(150, {}); },
                  100,
                  false,
                  BoundCase::Unit::Entries},
        BoundCase{"WithinTheEntryBound",
                  [] { return filesOf(100, {}); },
                  100,
                  true,
                  BoundCase::Unit::Entries},
        BoundCase{"WithinTheBound",
                  [] { return filesOf(10, QByteArray(10'000, 'x')); },
                  boundMebibyte,
                  true}),
    testing::CaseName());

// A layer whose headers are read to size an image before anything is unpacked.
struct MeasureCase
{
    const char *name;
    std::function<LayerBuilder()> layer;
};

class LayerMeasure : public ::testing::TestWithParam<MeasureCase>
{};

// What the headers say is no less than what an unpack counts (an image made to hold it does),
// and no more than a block an entry besides.
TEST_P(LayerMeasure, CountsNoLessThanAnUnpack)
{
    const UnpackFixture fixture;
    const QStringList files = fixture.write({GetParam().layer()});
    // Measured with "the layer" as the image name and default options, and before the unpack, so
    // the same file is read both ways.
    const LayerUnpacker::Result measured
        = LayerUnpacker::measure(files.first(), QStringLiteral("the layer"), {});
    const LayerUnpacker::Result unpacked = unpack(files, fixture.target());
    EXPECT_GE(measured.countedBytes, unpacked.countedBytes);
    EXPECT_GE(measured.countedEntries, unpacked.countedEntries);
    // The measure may count more than the unpack, but by at most 4,096 bytes for each entry it
    // counted.
    EXPECT_LE(measured.countedBytes, unpacked.countedBytes + measured.countedEntries * 4096);
}

INSTANTIATE_TEST_SUITE_P(
    Containers,
    LayerMeasure,
    ::testing::Values(
        MeasureCase{"ASparseFile",
                    [] {
                        // 16 MiB / 64 KiB gives 256 regions.
                        std::vector<la_int64_t> offsets;
                        for (la_int64_t offset = 0; offset < (la_int64_t{16} << 20);
                             offset += 65536) {
                            offsets.push_back(offset);
                        }
                        LayerBuilder builder;
                        builder.add(B::sparse("sparse", la_int64_t{16} << 20, offsets));
                        return builder;
                    }},
        MeasureCase{"FilesOfEverySize",
                    [] {
                        LayerBuilder builder;
                        // Sizes on either side of 4,096 check that both counts round partial
                        // blocks the same way.
                        for (const qsizetype size : {0, 1, 4095, 4096, 4097, 100'000}) {
                            builder.add(
                                B::file("f" + QByteArray::number(size), QByteArray(size, 'x')));
                        }
                        return builder;
                    }},
        MeasureCase{"Attributes",
                    [] {
                        LayerBuilder builder;
                        for (int index = 0; index < 20; ++index) {
                            B::Entry entry = B::file("f" + QByteArray::number(index), {});
                            entry.attributes = {{"user.note", QByteArray(3'000, 'a')}};
                            builder.add(entry);
                        }
                        return builder;
                    }},
        // A sparse file of 512 KiB whose four regions all lie at its start.
        MeasureCase{"OverlappingSparseRegions",
                    [] {
                        constexpr la_int64_t region = la_int64_t{512} << 10;
                        B::Entry entry;
                        entry.path = "sparse";
                        entry.sparseLength = region;
                        entry.regions.assign(4, {0, region});
                        entry.content = QByteArray(4 * region, 'y');
                        LayerBuilder builder;
                        builder.add(entry);
                        return builder;
                    }},
        MeasureCase{"DataOfEntriesNotWritten",
                    [] {
                        // The hard link and the whiteout each carry 1 MiB that is read but never
                        // written. Both ways of counting must include it.
                        LayerBuilder builder;
                        builder.add(B::file("a", "x"))
                            .add(B::hardLink("h", "a", QByteArray(qsizetype{1} << 20, '\1')))
                            .add(B::file(".wh.gone", QByteArray(qsizetype{1} << 20, 'w')));
                        return builder;
                    }},
        MeasureCase{"FoldersLinksAndNodes",
                    [] {
                        LayerBuilder builder;
                        // One of each kind the unpack treats apart: folder, file, a 200-byte
                        // symbolic link target, hard link, FIFO, and a device node that is left
                        // out.
                        builder.add(B::folder("d"))
                            .add(B::file("d/f", "data"))
                            .add(B::symlink("d/s", QByteArray("t").repeated(200)))
                            .add(B::hardLink("d/h", "d/f"))
                            .add(B::node("d/fifo", AE_IFIFO, 0))
                            .add(B::node("d/null", AE_IFCHR, makedev(1, 3)));
                        return builder;
                    }}),
    testing::CaseName());

// Sizes no image holds add up to the most a count holds, never to a small number.
TEST(LayerUnpacker, MeasuringSaturates)
{
    const UnpackFixture fixture;
    constexpr la_int64_t longest = std::numeric_limits<la_int64_t>::max();
    LayerBuilder builder;
    // Each sparse entry claims 2^63 − 1 bytes. The two sizes alone come to 2^64 − 2, so anything
    // more the count adds would wrap to a small number if the sum were not held at the maximum.
    builder.add(B::sparse("a", longest, {0})).add(B::sparse("b", longest, {0}));
    const QStringList files = fixture.write({builder});
    EXPECT_EQ(LayerUnpacker::measure(files.first(), QStringLiteral("the layer"), {}).countedBytes,
              std::numeric_limits<quint64>::max());
}

// An entry whose headers take megabytes, a few kilobytes compressed: refused while they are read,
// before libarchive holds a block of memory for every region of a sparse map, by the unpack and
// by measuring alike.
struct HostileHeaderCase
{
    const char *name;
    std::function<QByteArray()> tar;
};

class HostileHeader : public ::testing::TestWithParam<HostileHeaderCase>
{};

TEST_P(HostileHeader, IsRefusedWhileItIsRead)
{
    const UnpackFixture fixture;
    const QByteArray tar = GetParam().tar();
    // The same tar is written twice: zstd-compressed for the unpack, plain for measure. Both
    // readers and both formats are covered.
    const QString compressed = B::writeStream(fixture.layerPath(0), tar, Compression::Zstd);
    const QString plain = B::writeStream(fixture.layerPath(1), tar, Compression::None);
    // Only a Corrupt LayerError with the 4 MiB message passes. A return without a throw fails
    // through ADD_FAILURE.
    const auto expectRefused = [](const std::function<void()> &read) {
        try {
            read();
            ADD_FAILURE() << "the layer was read";
        } catch (const LayerError &error) {
            EXPECT_EQ(error.reason(), LayerError::Reason::Corrupt) << error.what();
            EXPECT_TRUE(error.description().contains(
                QStringLiteral("the headers of an entry take more than 4 MiB")))
                << error.what();
        }
    };
    expectRefused([&] { unpack({compressed}, fixture.target()); });
    expectRefused([&] { (void)LayerUnpacker::measure(plain, QStringLiteral("the layer"), {}); });
    // The refusal comes while the first entry's headers are read, so not even that entry's name
    // appears in the target.
    EXPECT_TRUE(QDir(fixture.target()).isEmpty());
}

// A sparse file whose map (GNU format 1.0, before its data) holds `regions` regions.
QByteArray sparseMapInTheData(qint64 regions)
{
    // A count line, then "0\n1\n" once per region, padded. For 2,000,000 regions that is over
    // 8,000,000 bytes, past 4 MiB, yet it is repetitive enough to compress to a few kilobytes.
    const QByteArray map
        = B::padded(QByteArray::number(regions) + '\n' + QByteArray("0\n1\n").repeated(regions));
    // The pax header carries the sparse records and is followed by the ustar header of the data
    // holding the map. The 1,024 zero bytes are the two empty blocks that end a tar archive.
    return B::paxHeader("big",
                        {{"GNU.sparse.major", "1"},
                         {"GNU.sparse.minor", "0"},
                         {"GNU.sparse.name", "big"},
                         {"GNU.sparse.realsize", "1"}})
           + B::tarHeader("GNUSparseFile.0/big", '0', map.size()) + map + QByteArray(1024, '\0');
}

// An old GNU sparse file whose map goes on in `blocks` extension headers of 21 regions each.
QByteArray sparseMapInExtensionHeaders(int blocks)
{
    // Twelve-character octal fields, the width of each number in the map's pairs below.
    const QByteArray zero = B::octal(0, 12);
    const QByteArray one = B::octal(1, 12);
    QByteArray tar = B::tarHeader("big",
                                  'S',
                                  0,
                                  {{257, QByteArray("ustar  \0", 8)},
                                   {386, zero},
                                   {398, one},
                                   {482, QByteArray(1, '\1')},
                                   {483, one}});
    // One 512-byte extension block, reused for every block of the chain.
    QByteArray extension(512, '\0');
    // 21 pairs of 12-byte fields, 24 bytes apart, fill bytes 0 to 503 of the block.
    for (qsizetype index = 0; index < 21; ++index) {
        extension.replace(index * 24, zero.size(), zero);
        extension.replace(index * 24 + 12, one.size(), one);
    }
    for (int block = 0; block < blocks; ++block) {
        // The byte at 504 is 1 on every block but the last, so the chain is exactly `blocks` long.
        // 10,000 blocks of 512 bytes come to 5,120,000 bytes, past 4 MiB.
        extension[504] = block + 1 < blocks ? '\1' : '\0';
        tar += extension;
    }
    return tar + QByteArray(1024, '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Containers,
    HostileHeader,
    ::testing::Values(HostileHeaderCase{"TwoMillionRegionsBeforeTheData",
                                        [] { return sparseMapInTheData(2'000'000); }},
                      HostileHeaderCase{"TenThousandExtensionHeaders",
                                        [] { return sparseMapInExtensionHeaders(10'000); }}),
    testing::CaseName());

// Writes past the process's file size limit fail with the system's reason.
TEST(LayerUnpacker, WriteFailuresKeepTheSystemsReason)
{
    const UnpackFixture fixture;
    // A single gzip file "f0" of 256 KiB, four times the 64 KiB limit set below.
    const QStringList files = fixture.write({filesOf(1, QByteArray(qsizetype{256} * 1024, 'x'))});
    try {
        // Declared inside the try block, so the limit is lifted during unwinding, before the catch
        // runs.
        const testing::FileSizeLimit limit(rlim_t{64} * 1024);
        unpack(files, fixture.target());
        ADD_FAILURE() << "the layer was applied past the limit";
    } catch (const LayerError &error) {
        EXPECT_EQ(error.reason(), LayerError::Reason::WriteFailed) << error.what();
        EXPECT_EQ(error.entry(), QStringLiteral("f0"));
        // The description must carry the system's own text for EFBIG, not a general write failure.
        EXPECT_TRUE(error.description().contains(core::systemReason(EFBIG))) << error.what();
    }
}

// A damaged archive is reported as damaged, not as an entry it seems to hold.
struct DamagedHeaderCase
{
    const char *name;
    std::function<QByteArray(const UnpackFixture &)> layer;
};

class DamagedHeader : public ::testing::TestWithParam<DamagedHeaderCase>
{};

TEST_P(DamagedHeader, IsReportedAsDamaged)
{
    const UnpackFixture fixture;
    const QString path = fixture.layerPath(0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(GetParam().layer(fixture));
    file.close();
    try {
        unpack({path}, fixture.target());
        ADD_FAILURE() << "the damaged layer was applied";
    } catch (const LayerError &error) {
        EXPECT_EQ(error.reason(), LayerError::Reason::Corrupt) << error.what();
        // A damaged header must come with a real reason, even where libarchive gives none.
        EXPECT_FALSE(
            error.description().contains(QStringLiteral("unknown error"), Qt::CaseInsensitive))
            << error.what();
    }
}

QByteArray layerBytes(const UnpackFixture &fixture, const LayerBuilder &builder)
{
    // Writes to layerPath(1) and reads it back. The test writes its changed copy to layerPath(0),
    // so the two never clash.
    QFile file(builder.write(fixture.layerPath(1)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

INSTANTIATE_TEST_SUITE_P(
    Containers,
    DamagedHeader,
    ::testing::Values(
        DamagedHeaderCase{"ChecksumOfASecondHeader",
                          [](const UnpackFixture &fixture) {
                              QByteArray bytes = layerBytes(
                                  fixture, layer({B::file("a", "1"), B::file("b", "2")}));
                              // a's 512-byte header and its one data block come first, so byte
                              // 1024 is where b's header begins. A changed byte there breaks its
                              // checksum.
                              bytes[1024] = 'c'; // the second header's name, after a's data
                              return bytes;
                          }},
        DamagedHeaderCase{"UstarHardLinkCarryingData",
                          [](const UnpackFixture &fixture) {
                              LayerBuilder builder;
                              // Plain ustar, where a hard link with data of its own is taken as
                              // damage.
                              builder.plainUstar()
                                  .add(B::file("a", "1"))
                                  .add(B::hardLink("h", "a", QByteArray(600, '\x01')))
                                  .add(B::file("b", "2"));
                              return layerBytes(fixture, builder);
                          }},
        // libarchive gives no reason for this damage.
        DamagedHeaderCase{
            "PaxHeaderCutShort",
            [](const UnpackFixture &fixture) {
                B::Entry noted = B::file("b", "2");
                noted.attributes = {{"user.note", "a note"}};
                QByteArray bytes = layerBytes(fixture, layer({B::file("a", "1"), noted}));
                // The pax header of b follows a's header and data.
                EXPECT_EQ(bytes[1024 + 156], 'x');
                // Keeps a's header and data (1,024 bytes), b's 512-byte pax header, and 3 bytes of
                // its records, cutting the records short.
                bytes.truncate(1024 + 512 + 3);
                return bytes;
            }}),
    testing::CaseName());

// Entries far down a tree, beside each other and in turns with removals of the folders they
// pass through, land where they name.
TEST(LayerUnpacker, DeepEntriesLandWhereTheyNameWhateverWasRemovedBetween)
{
    const UnpackFixture fixture;
    const auto down = [](int levels) { return QByteArray("d/").repeated(levels); };
    // 200 levels of "d/", 400 bytes.
    const QByteArray deep = down(200);
    // In the second layer, x is whited out between "three" and x/four, and the opaque marker comes
    // after both. The third layer turns the folder at level 101 into a file.
    const QStringList files = fixture.write({
        layer({B::file(deep + "one", "1"), B::file(deep + "x/two", "2")}),
        layer({B::file(deep + "three", "3"),
               B::file(deep + ".wh.x", ""),
               B::file(deep + "x/four", "4"),
               B::file(deep + ".wh..wh..opq", ""),
               B::file(deep + "five", "5")}),
        layer({B::file(down(100) + "d", "now a file"), B::file(down(50) + "six", "6")}),
    });
    const auto list = [&](const QByteArray &folder) {
        return QDir(fixture.inTarget(QString::fromLatin1(folder)))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    };
    // Only the first two layers are applied here. The third is applied by a second unpack on top
    // of this result.
    unpack(files.mid(0, 2), fixture.target());
    // "one" came from the first layer, so the opaque marker hides it. three, five and the x of
    // this layer stay.
    EXPECT_EQ(list(deep),
              (QStringList{QStringLiteral("five"), QStringLiteral("three"), QStringLiteral("x")}));
    // x/two went with the whiteout of x. x/four, written after it, is all the folder holds.
    EXPECT_EQ(list(deep + "x"), QStringList{QStringLiteral("four")});
    EXPECT_EQ(contentOf(fixture.inTarget(QString::fromLatin1(deep + "x/four"))), QByteArray("4"));

    // The earlier unpack's result is the lower layer here. Making "d" at level 101 a file removes
    // the 100 levels below it.
    unpack(files.mid(2), fixture.target());
    EXPECT_EQ(contentOf(fixture.inTarget(QString::fromLatin1(down(100) + "d"))),
              QByteArray("now a file"));
    // Level 50 keeps its folder "d", which now ends in the file at level 101, beside the new
    // "six".
    EXPECT_EQ(list(down(50)), (QStringList{QStringLiteral("d"), QStringLiteral("six")}));
}

// However often opaque markers name a folder, and whatever the order of the entries around
// them, a layer keeps all it writes and nothing of what lower layers left where they name.
TEST(LayerUnpacker, OpaqueMarkersHideLowerLayersOnlyHoweverManyAndWhereverTheyCome)
{
    const UnpackFixture fixture;
    const QByteArray deepA = QByteArray("a/").repeated(100);
    const QByteArray deepB = QByteArray("b/").repeated(100);
    // deepA gets two opaque markers, with new2 written between them. c gets a folder sub of its
    // own before two markers, so the folder stays but loses what the lower layer put in it.
    const QStringList files = fixture.write({
        layer({B::file(deepA + "old", "o"),
               B::file(deepA + "sub/old", "o"),
               B::file(deepB + "old", "o"),
               B::file("c/old", "o"),
               B::file("c/sub/old", "o")}),
        layer({B::file(deepA + "new1", "1"),
               B::file(deepB + "new1", "1"),
               B::file(deepA + ".wh..wh..opq", ""),
               B::file(deepA + "new2", "2"),
               B::file(deepB + ".wh.old", ""),
               B::file(deepA + ".wh..wh..opq", ""),
               // A folder of this layer merges with the lower one; a marker above empties it of
               // what the lower layer left.
               B::folder("c/sub"),
               B::file("c/sub/new", "n"),
               B::file("c/.wh..wh..opq", ""),
               B::file("c/.wh..wh..opq", ""),
               B::file(deepB + "new2", "2")}),
    });
    unpack(files, fixture.target());
    const auto list = [&](const QByteArray &folder) {
        return QDir(fixture.inTarget(QString::fromLatin1(folder)))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    };
    const QStringList written{QStringLiteral("new1"), QStringLiteral("new2")};
    // Neither marker removes new1 or new2. old and sub/old of the lower layer are gone.
    EXPECT_EQ(list(deepA), written);
    // deepB has no marker. Only its lower "old" is whited out, leaving the two new files.
    EXPECT_EQ(list(deepB), written);
    EXPECT_EQ(list("c"), QStringList{QStringLiteral("sub")});
    // c/sub/old from the lower layer is hidden. c/sub/new, written by this layer, stays.
    EXPECT_EQ(list("c/sub"), QStringList{QStringLiteral("new")});
    EXPECT_EQ(contentOf(fixture.inTarget(QString::fromLatin1(deepA + "new2"))), QByteArray("2"));
}

// Entries in turns in more folders than the process may hold open.
TEST(LayerUnpacker, EntriesInTurnsInManyFoldersWorkWithFewOpenFiles)
{
    const UnpackFixture fixture;
    LayerBuilder builder;
    // Two passes over d0 to d299: a folder is written again only 300 entries after it was last
    // used, far past the 64 open files.
    for (const QByteArray name : {"f0", "f1"}) {
        for (int index = 0; index < 300; ++index) {
            builder.add(B::file("d" + QByteArray::number(index) + '/' + name, name));
        }
    }
    const QStringList files = fixture.write({builder});
    {
        // Like the deep removal tests, the limit lasts only for the unpack.
        const OpenFileLimit limit(64);
        unpack(files, fixture.target());
    }
    EXPECT_EQ(QDir(fixture.target()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 300);
    EXPECT_EQ(contentOf(fixture.inTarget(QStringLiteral("d0/f1"))), QByteArray("f1"));
    EXPECT_EQ(contentOf(fixture.inTarget(QStringLiteral("d299/f0"))), QByteArray("f0"));
}

// Extended attributes that a container could not set are left out, counted, and the first few
// named; the user namespace's stay. Without an id mapping a file capability has no container
// root to belong to, and is left out too.
TEST(LayerUnpacker, LeavesOutAttributesAContainerCouldNotSet)
{
    const UnpackFixture fixture;
    B::Entry tool = B::file("bin/tool", "#!/bin/sh\n", 0755);
    tool.attributes = {
        {"user.origin", "layer"},
        {"trusted.overlay.opaque", "y"},
        {"security.selinux", "system_u:object_r:bin_t:s0"},
        {"security.capability", QByteArray::fromHex("0100000200200000000000000000000000000000")}};
    LayerBuilder builder;
    builder.add(tool);
    // Thirty folders, each with one trusted attribute, push the count past the length of the named
    // list.
    for (int index = 0; index < 30; ++index) {
        B::Entry folder = B::folder("lib/d" + QByteArray::number(index));
        folder.attributes = {{"trusted.overlay.origin", "o"}};
        builder.add(folder);
    }
    const LayerUnpacker::Result result = unpack(fixture.write({builder}), fixture.target());

    const QByteArray path = QFile::encodeName(fixture.inTarget(QStringLiteral("bin/tool")));
    // 16 bytes hold "layer", whose length, 5, is what lgetxattr should return.
    char value[16] = {};
    EXPECT_EQ(::lgetxattr(path.constData(), "user.origin", value, sizeof value), 5);
    for (const char *name : {"trusted.overlay.opaque", "security.selinux", "security.capability"}) {
        EXPECT_EQ(::lgetxattr(path.constData(), name, value, sizeof value), -1) << name;
        // ENODATA means the attribute is not there at all, not that reading it failed another way.
        EXPECT_EQ(errno, ENODATA) << name;
    }
    // Three left out on bin/tool and one on each of 30 folders make 33.
    EXPECT_EQ(result.skippedAttributeCount, 33U);
    // Only the first 20 are named. The count goes on past them.
    ASSERT_EQ(result.skippedAttributes.size(), 20);
    // Names follow entry order and then attribute order within an entry. A folder is named with
    // its trailing slash.
    EXPECT_EQ(result.skippedAttributes.mid(0, 4),
              (QStringList{QStringLiteral("trusted.overlay.opaque on bin/tool"),
                           QStringLiteral("security.selinux on bin/tool"),
                           QStringLiteral("security.capability on bin/tool"),
                           QStringLiteral("trusted.overlay.origin on lib/d0/")}));
}

using testing::AclEntry;
using testing::aclOf;
using testing::aclValue;

// A layer's entry with an ACL, and what is made of it for a container whose ids the host sees
// as `aclIds` says.
struct AclCase
{
    const char *name;
    LayerBuilder::Entry entry;
    const char *attribute;
    // The ACL read back from the entry's `attribute`. Empty means none was written.
    std::vector<AclEntry> written; // empty: left out
    mode_t mode;
    // The exact skippedAttributes list expected, which also fixes the count.
    QStringList leftOut;
};

// As the cases show, container user 0 becomes 5000 and user n from 1 up becomes 200000 + n − 1 (33
// gives 200032). Groups map likewise from 6000 and 300000 (42 gives 300041, 65535 gives 365534).
const IdMapping aclIds{5000, 6000, 200000, 300000};

class LayerAcl : public ::testing::TestWithParam<AclCase>
{};

TEST_P(LayerAcl, NamesTheContainersIdsAndAgreesWithTheMode)
{
    const UnpackFixture fixture;
    const QString probe = fixture.inTarget(QStringLiteral("probe"));
    // Opening for writing creates the empty probe file the ACL is tried on.
    QFile(probe).open(QIODevice::WriteOnly);
    const QByteArray plain = aclValue({{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 4}});
    // A plain ACL on the probe shows whether this file system takes ACLs at all. Where it does
    // not, the test is skipped, not failed.
    if (::lsetxattr(QFile::encodeName(probe).constData(),
                    "system.posix_acl_access",
                    plain.constData(),
                    size_t(plain.size()),
                    0)
        != 0) {
        GTEST_SKIP() << "no ACLs in " << fixture.target().toStdString();
    }
    // The probe is removed before unpacking, so it cannot appear in the target or affect the
    // entry.
    QFile::remove(probe);
    const AclCase &acl = GetParam();
    const QStringList files = fixture.write({layer({acl.entry})});

    const LayerUnpacker::Result result
        = unpack(files, fixture.target(), testing::mappedOwners(aclIds));

    // A folder's path keeps its trailing slash, which the system calls accept.
    const QString path = fixture.inTarget(QString::fromUtf8(acl.entry.path));
    EXPECT_EQ(aclOf(path, acl.attribute), acl.written);
    EXPECT_EQ(statOf(path).st_mode & 07777, acl.mode);
    EXPECT_EQ(result.skippedAttributes, acl.leftOut);
    EXPECT_EQ(result.skippedAttributeCount, quint64(acl.leftOut.size()));
}

// Replaces any attributes the entry had with just this one ACL.
B::Entry withAcl(B::Entry entry, const char *attribute, const std::vector<AclEntry> &acl)
{
    entry.attributes = {{attribute, aclValue(acl)}};
    return entry;
}

constexpr quint16 aclR = ACL_READ;
constexpr quint16 aclRw = ACL_READ | ACL_WRITE;
constexpr quint16 aclRx = ACL_READ | ACL_EXECUTE;
constexpr quint16 aclRwx = ACL_READ | ACL_WRITE | ACL_EXECUTE;
constexpr const char *accessAcl = "system.posix_acl_access";
constexpr const char *defaultAcl = "system.posix_acl_default";

// Owner, a named user 33 and a mask that grant everything; group and others may read.
const std::vector<AclEntry> grantingAcl{{ACL_USER_OBJ, aclRwx},
                                        {ACL_USER, aclRwx, 33},
                                        {ACL_GROUP_OBJ, aclR},
                                        {ACL_MASK, aclRwx},
                                        {ACL_OTHER, aclR}};

// Named ids are mapped through aclIds. An id with no mapping, such as user 70000 or the undefined
// id, is dropped from the ACL and named as left out. In the mode cases the mask follows the
// entry's group bits (0640 gives r, 0750 gives rx), and ACL_OTHER follows the mode's last digit.
INSTANTIATE_TEST_SUITE_P(
    Containers,
    LayerAcl,
    ::testing::Values(
        AclCase{"NamedUsersAndGroupsAreTheContainers",
                withAcl(B::file("etc/f", "x", 0674),
                        accessAcl,
                        {{ACL_USER_OBJ, aclRw},
                         {ACL_USER, aclR, 0},
                         {ACL_USER, aclRwx, 33},
                         {ACL_GROUP_OBJ, aclR},
                         {ACL_GROUP, aclR, 0},
                         {ACL_GROUP, aclRw, 42},
                         {ACL_MASK, aclRwx},
                         {ACL_OTHER, aclR}}),
                accessAcl,
                {{ACL_USER_OBJ, aclRw},
                 {ACL_USER, aclR, 5000},
                 {ACL_USER, aclRwx, 200032},
                 {ACL_GROUP_OBJ, aclR},
                 {ACL_GROUP, aclR, 6000},
                 {ACL_GROUP, aclRw, 300041},
                 {ACL_MASK, aclRwx},
                 {ACL_OTHER, aclR}},
                0674,
                {}},
        AclCase{"IdsOutsideTheContainersAreLeftOut",
                withAcl(B::folder("srv/", 0755),
                        defaultAcl,
                        {{ACL_USER_OBJ, aclRwx},
                         {ACL_USER, aclRx, 1},
                         {ACL_USER, aclRwx, 70000},
                         {ACL_GROUP_OBJ, aclRx},
                         {ACL_GROUP, aclRx, 65535},
                         {ACL_GROUP, aclRwx, quint32(ACL_UNDEFINED_ID)},
                         {ACL_MASK, aclRwx},
                         {ACL_OTHER, aclRx}}),
                defaultAcl,
                {{ACL_USER_OBJ, aclRwx},
                 {ACL_USER, aclRx, 200000},
                 {ACL_GROUP_OBJ, aclRx},
                 {ACL_GROUP, aclRx, 365534},
                 {ACL_MASK, aclRwx},
                 {ACL_OTHER, aclRx}},
                0755,
                {QStringLiteral("system.posix_acl_default (user 70000) on srv/"),
                 QStringLiteral("system.posix_acl_default (group 4294967295) on srv/")}},
        // The entry's mode stands, for a file as for a folder; the ACL's mask follows it.
        AclCase{"AFilesModeIsItsEntrys",
                withAcl(B::file("etc/f", "x", 0640), accessAcl, grantingAcl),
                accessAcl,
                {{ACL_USER_OBJ, aclRw},
                 {ACL_USER, aclRwx, 200032},
                 {ACL_GROUP_OBJ, aclR},
                 {ACL_MASK, aclR},
                 {ACL_OTHER, 0}},
                0640,
                {}},
        AclCase{"AFoldersModeIsItsEntrys",
                withAcl(B::folder("srv/", 0750), accessAcl, grantingAcl),
                accessAcl,
                {{ACL_USER_OBJ, aclRwx},
                 {ACL_USER, aclRwx, 200032},
                 {ACL_GROUP_OBJ, aclR},
                 {ACL_MASK, aclRx},
                 {ACL_OTHER, 0}},
                0750,
                {}},
        AclCase{"AMalformedAclIsLeftOut",
                [] {
                    B::Entry entry = B::file("etc/f", "x", 0640);
                    // Built by aclValue with a second argument of 1. This case expects the unpack
                    // to leave that ACL out, name it, and keep the entry's mode.
                    entry.attributes = {{accessAcl, aclValue(grantingAcl, 1)}};
                    return entry;
                }(),
                accessAcl,
                {},
                0640,
                {QStringLiteral("system.posix_acl_access on etc/f")}}),
    testing::CaseName());

// A symbolic link is reached only by its name, and can carry no attribute that is kept: its
// attributes are left out and counted, and the layer applies.
TEST(LayerUnpacker, ASymbolicLinksAttributesAreLeftOut)
{
    const UnpackFixture fixture;
    // The target "busybox" is relative, so it resolves beside the link, in bin.
    B::Entry link = B::symlink("bin/sh", "busybox");
    link.attributes = {{"user.origin", "layer"}};
    LayerBuilder builder;
    builder.add(link);
    const LayerUnpacker::Result result = unpack(fixture.write({builder}), fixture.target());

    // symLinkTarget resolves the relative target against bin, giving the absolute path inside the
    // target.
    EXPECT_EQ(QFileInfo(fixture.inTarget(QStringLiteral("bin/sh"))).symLinkTarget(),
              fixture.inTarget(QStringLiteral("bin/busybox")));
    EXPECT_EQ(result.skippedAttributeCount, 1U);
    EXPECT_EQ(result.skippedAttributes, QStringList{QStringLiteral("user.origin on bin/sh")});
}

// A FIFO's owner, mode and times are set on the FIFO itself: a symbolic link renamed over it at
// any moment leads nothing outside.
TEST(LayerUnpacker, AFifosModeNeverFollowsALinkPutInItsPlace)
{
    const UnpackFixture fixture;
    LayerBuilder builder;
    // The same FIFO 2,000 times over widens the window in which a link can be renamed over it.
    for (int index = 0; index < 2'000; ++index) {
        builder.add(B::node("run/pipe", AE_IFIFO, 0, 0666));
    }
    const QStringList files = fixture.write({builder});
    const QByteArray secret = fixture.outside() + "/secret";
    const QByteArray run = QFile::encodeName(fixture.inTarget(QStringLiteral("run")));
    std::atomic<bool> done = false;
    std::thread intruder([&] {
        while (!done) {
            // The run folder does not exist until the first entry makes it, so the thread opens it
            // again and again until that succeeds.
            const int folder = ::open(run.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // Each round makes a link to secret and renames it over "pipe", so any of the FIFO's
            // steps may find a link there.
            while (folder >= 0 && !done) {
                ::symlinkat(secret.constData(), folder, "link");
                ::renameat(folder, "link", folder, "pipe");
            }
            ::close(folder);
        }
    });
    // At most 20 runs, ending early once secret's mode has changed. The check below would then
    // report that.
    for (int attempt = 0;
         attempt < 20 && (statOf(QFile::decodeName(secret)).st_mode & 07777) == 0600;
         ++attempt) {
        // A failed unpack is fine: what matters is that secret is never changed.
        try {
            unpack(files, fixture.target());
        } catch (const LayerError &) {
            // The intruder's link stood where the FIFO was to be made, or replaced it.
        }
    }
    // Set before join, so the thread leaves both of its loops.
    done = true;
    intruder.join();
    fixture.expectOutsideUntouched();
}

struct StopCase
{
    const char *name;
    bool beforeItStarts;
};

class StoppedUnpack : public ::testing::TestWithParam<StopCase>
{};

TEST_P(StoppedUnpack, EndsWithAClearError)
{
    const UnpackFixture fixture;
    constexpr int entries = 100'000;
    // 100,000 empty files give the stop time to land before the last entry.
    const QStringList files = fixture.write({filesOf(entries, {})});
    std::stop_source stopping;
    LayerUnpacker::Options options;
    options.stop = stopping.get_token();
    if (GetParam().beforeItStarts) {
        // The stop is requested before unpack is called, so the unpack must write nothing.
        stopping.request_stop();
    } else {
        // The timer fires from the event loop, after the unpack has begun, so some entries may
        // already be written.
        QTimer::singleShot(0, [&stopping] { stopping.request_stop(); });
    }
    try {
        unpack(files, fixture.target(), options);
        ADD_FAILURE() << "the unpack ran to its end";
    } catch (const LayerError &error) {
        EXPECT_EQ(error.reason(), LayerError::Reason::Stopped) << error.what();
        // The description starts with the first layer's path, in the form "Unpacking the image
        // layer <path> was stopped: ".
        EXPECT_TRUE(error.description().startsWith(
            QStringLiteral("Unpacking the image layer %1 was stopped: ").arg(files.first())))
            << error.what();
    }
    const qsizetype made
        = QDir(fixture.target()).entryList(QDir::Files | QDir::NoDotAndDotDot).size();
    if (GetParam().beforeItStarts) {
        EXPECT_EQ(made, 0);
    } else {
        // Whatever was written before the stop, it must be fewer than all 100,000 files.
        EXPECT_LT(made, entries);
    }
}

// Folders get their modes and times at the end of a layer; a stop requested once the first has
// them ends the unpack there, with the stop.
TEST(LayerUnpacker, AStopWhileFoldersAreSettledEndsTheUnpack)
{
    // Making and removing 20,000 folders takes half a minute on some disks.
    const UnpackFixture fixture(QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                    ? QStringLiteral("/dev/shm")
                                    : QDir::tempPath());
    constexpr int folders = 20'000;
    LayerBuilder builder(Compression::Gzip);
    // Every folder is 0751, so a settled folder can be told from one made on the way by its mode
    // alone.
    builder.add(B::folder("first", 0751));
    for (int index = 0; index < folders; ++index) {
        builder.add(B::folder("d" + QByteArray::number(index), 0751));
    }
    const QStringList files = fixture.write({builder});
    std::stop_source stopping;
    LayerUnpacker::Options options;
    options.stop = stopping.get_token();
    const QString first = fixture.inTarget(QStringLiteral("first"));
    {
        // The stop fires on an attribute change to "first", the first folder named.
        const StopWhen watch(
            fixture.target(), stopping, IN_ATTRIB, [&first](const inotify_event &event) {
                // Only a change that leaves first at 0751 counts, so an attribute event from an
                // earlier step does not stop the unpack too soon.
                return event.len > 0 && qstrcmp(event.name, "first") == 0
                       && (statOf(first).st_mode & 07777) == 0751;
            });
        try {
            unpack(files, fixture.target(), options);
            ADD_FAILURE() << "the unpack ran to its end";
        } catch (const LayerError &error) {
            EXPECT_EQ(error.reason(), LayerError::Reason::Stopped) << error.what();
        }
    }
    // Counts the d folders that did get 0751. If any was left out, settling ended at the stop.
    int settled = 0;
    for (int index = 0; index < folders; ++index) {
        settled
            += (statOf(fixture.inTarget(QStringLiteral("d%1").arg(index))).st_mode & 07777) == 0751;
    }
    // With the stop requested as soon as first was settled, at least one of the 20,000 must be
    // left out.
    EXPECT_LT(settled, folders);
}

// BeforeItStarts requests the stop ahead of the call. WhileItRuns requests it from the timer.
INSTANTIATE_TEST_SUITE_P(Containers,
                         StoppedUnpack,
                         ::testing::Values(StopCase{"BeforeItStarts", true},
                                           StopCase{"WhileItRuns", false}),
                         testing::CaseName());

} // namespace
} // namespace tavolen::containers
