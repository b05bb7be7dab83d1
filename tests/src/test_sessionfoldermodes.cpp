// The session folder and every folder made in it are the user's alone, whatever the umask:
// another local user must not be able to plant a file or a link in them between two runs.
#include "configuration.h"
#include "fs/filemodes.h"
#include "test_maintask_fixture.h"
#include "test_maintask_support.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <QDirIterator>

#include <sys/stat.h>

using namespace qvxrun;

namespace {

// Uses lstat, so a link is judged by its own mode and is never followed. It returns -1 when the
// path cannot be read, and -1 never equals 0700, so a missing folder is reported too.
int modeOf(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // Masking with 07777 keeps the setuid, setgid and sticky bits along with the permissions and
    // drops the file-type bits. A folder with its sticky bit set (01700) therefore fails the 0700
    // check.
    return status.st_mode & 07777;
}

// Every real folder from root down (links are not followed) whose mode is not 0700, with it.
QStringList foldersNotPrivate(const QString &root)
{
    QStringList found;
    // The root is added by hand because QDirIterator yields only entries below it. Hidden lets
    // dot-named folders through as well.
    QStringList folders {root};
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // modeOf reads a link's own mode rather than its target's, so links are left out instead
        // of being judged as folders.
        if (!QFileInfo(path).isSymLink())
            folders << path;
    }
    for (const QString &folder : folders) {
        const int mode = modeOf(folder);
        // Each entry is the path, a space and the mode in octal. For example, a folder made under
        // umask 022 with mode 0755 shows as "path 755", and an unreadable one as "path -1".
        if (mode != 0700)
            found << QStringLiteral("%1 %2").arg(folder).arg(mode, 0, 8);
    }
    return found;
}

// Sets the process umask for the life of the object and puts back the mask that ::umask returned.
// Copying is deleted so the saved mask is restored exactly once.
class UmaskScope
{
public:
    explicit UmaskScope(mode_t mask)
        : m_saved(::umask(mask))
    { }
    ~UmaskScope() { ::umask(m_saved); }
    UmaskScope(const UmaskScope &) = delete;
    UmaskScope &operator=(const UmaskScope &) = delete;

private:
    mode_t m_saved;
};

TEST(SessionFolderModes, NewSessionFolderIsPrivateWhateverTheUmask)
{
    // 0277 takes the owner's own write bit: the folder must still be usable.
    for (const mode_t mask : {mode_t(0000), mode_t(0022), mode_t(0277)}) {
        // The mask is printed in decimal, so 0022 shows as 18 and 0277 as 191.
        SCOPED_TRACE(mask);
        UpdaterTestEnv env;
        Configuration config;
        {
            // The inner block limits the umask to createTempDir. The checks and the cleanup of env
            // then run under the earlier mask, which matters for 0277 because it removes the
            // owner's own write bit.
            UmaskScope scope(mask);
            ASSERT_TRUE(config.createTempDir());
        }
        EXPECT_EQ(QFileInfo(config.tempDir).absolutePath(), env.tempDir());
        // A plain mkdir with 0777 would give 0777, 0755 and 0500 under the three masks. Only an
        // explicit mode keeps all three at 0700.
        EXPECT_EQ(modeOf(config.tempDir), 0700);
    }
}

// Whole runs under umask 000 in a session folder that the configuration made.
class SessionFolderRunTest : public SignedRunTest
{
public:
    void SetUp() override
    {
        SignedRunTest::SetUp();
        // When the base fixture skips, the umask is left alone and m_maskSet stays false. TearDown
        // then does not restore a mask that was never saved.
        if (IsSkipped())
            return;
        // Umask 0 lasts for the whole run, so any folder the run makes without an explicit mode
        // comes out 0777 and is caught.
        m_savedMask = ::umask(0);
        m_maskSet = true;
        ASSERT_TRUE(config.createTempDir());
        ASSERT_TRUE(UpdateIniData::modify(version, config.tempDir, config.installPath,
                                          QStringLiteral("update_macosx")));
    }
    void TearDown() override
    {
        if (m_maskSet)
            ::umask(m_savedMask);
        SignedRunTest::TearDown();
    }

    // Builds an index entry of the form packed hash, packed size, plain hash, plain size and name,
    // joined by "::". For a 10-byte pack of 20 bytes this gives
    // "<hash>::10::<hash>::20::MacOS/deep/tool".
    static QString line(const QByteArray &packed, const QByteArray &plain, const QString &name)
    {
        return QStringList({sha512(packed), QString::number(packed.size()), sha512(plain),
                            QString::number(plain.size()), name})
            .join("::");
    }

private:
    mode_t m_savedMask = 0;
    bool m_maskSet = false;
};

TEST_F(SessionFolderRunTest, StepTwoDownloadAndBackupFoldersArePrivate)
{
    config.clientUpdate = 1;
    const QByteArray oldTool = lines("tool v1");
    const QByteArray newTool = lines("tool v2");
    const QByteArray packedTool = packLzma2(newTool);
    const QByteArray oldClient = lines("client v1");
    const QByteArray newClient = lines("client v1") + lines("client v2", 50);
    const QByteArray patch = makePatch(oldClient, newClient);
    ASSERT_FALSE(patch.isEmpty());
    const QByteArray added = lines("added");
    ASSERT_TRUE(writeFile(installed("MacOS/deep/tool"), oldTool));
    ASSERT_TRUE(writeFile(installed("MacOS/patched/qvxclient"), oldClient));
    // Downloaded into pack/ and Resources/more/, kept old copies in MacOS/deep/ and the patch
    // base in MacOS/patched/: folders of the session folder that only the run makes.
    serve("mac/pack/tool._lzma2_", packedTool);
    // The packed client is listed in the index below but never served, so the patch is the only
    // download for qvxclient.
    serve("mac/Patches/qvxclient_811_patch_", patch);
    serve("mac/Resources/more/added.txt", added);
    serveProductIni(
        "qvx_client_macosx.ini",
        {
            {"mac/pack/tool._lzma2_", line(packedTool, newTool, "MacOS/deep/tool")},
            {"mac/Patches/qvxclient._lzma2_",
             line(packLzma2(newClient), newClient, "MacOS/patched/qvxclient")},
            {"mac/Patches/qvxclient_811_patch_", line(patch, oldClient, "MacOS/patched/qvxclient")},
            {"mac/Resources/more/added.txt", sha512(added) + "::" + QString::number(added.size())},
        });

    ASSERT_EQ(runUpdate(), TaskSpecification::Finished)
        << log.filtered("main message").join('\n').toStdString();
    ASSERT_EQ(contentOf(installed("MacOS/deep/tool")), newTool);
    ASSERT_EQ(contentOf(installed("MacOS/patched/qvxclient")), newClient);
    for (const char *folder : {"pack", "Patches", "Resources/more", "MacOS/deep", "MacOS/patched"})
        EXPECT_TRUE(QFileInfo(session(folder)).isDir()) << folder;
    // Comparing against an empty list makes gtest print every offending path together with its
    // octal mode.
    EXPECT_EQ(foldersNotPrivate(config.tempDir), QStringList());
}

TEST_F(SessionFolderRunTest, StepOneStagingFoldersArePrivate)
{
    config.clientUpdate = 0;
    const QString exe = "SharedSupport/update.app/Contents/MacOS/update";
    const QString resource = "SharedSupport/update.app/Contents/Resources/current.txt";
    const QString strings = "SharedSupport/update.app/Contents/Resources/strings.txt";
    const QString library = "Frameworks/libqvx.1.dylib";
    const QByteArray newExe = lines("updater v2");
    const QByteArray lib = lines("library");
    const QByteArray current = lines("current");
    const QByteArray oldStrings = lines("strings v1");
    const QByteArray newStrings = lines("strings v1") + lines("strings v2", 30);
    ASSERT_TRUE(writeFile(installed(exe), lines("updater v1")));
    ASSERT_TRUE(writeFile(installed(resource), current));
    ASSERT_TRUE(writeFile(installed(strings), oldStrings));
    const QByteArray patch = makePatch(oldStrings, newStrings);
    ASSERT_FALSE(patch.isEmpty());
    const QByteArray packedExe = packLzma2(newExe);
    const QByteArray packedLib = packLzma2(lib);
    serve("update/" + exe + "._lzma2_", packedExe);
    serve("update/" + library + "._lzma2_", packedLib);
    // The packed strings file is listed but not served, and the library has no installed copy
    // beforehand. The resource is not served either; its entry matches the installed copy.
    serve("update/" + strings + "_1_patch_", patch);
    serveProductIni(
        "update_macosx.ini",
        {
            {"update/" + exe + "._lzma2_", line(packedExe, newExe, exe)},
            {"update/" + library + "._lzma2_", line(packedLib, lib, library)},
            {"update/" + resource, sha512(current) + "::" + QString::number(current.size())},
            {"update/" + strings + "._lzma2_", line(packLzma2(newStrings), newStrings, strings)},
            {"update/" + strings + "_1_patch_", line(patch, oldStrings, strings)},
        });

    ASSERT_EQ(runUpdate(), TaskSpecification::Finished)
        << log.filtered("main message").join('\n').toStdString();
    // The results are read from the session folder, not from the install path, because this run
    // only stages files there.
    ASSERT_EQ(contentOf(session(exe)), newExe);
    ASSERT_EQ(contentOf(session(resource)), current);
    ASSERT_EQ(contentOf(session(strings)), newStrings);
    ASSERT_EQ(contentOf(session("SharedSupport/translations/update_de.qm")), "de");
    EXPECT_EQ(foldersNotPrivate(config.tempDir), QStringList());
}

} // namespace
