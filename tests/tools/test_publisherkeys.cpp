// The key commands of keys/README.md, run exactly as a publisher copies them from there.
#include "cryptwrapper.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <vector>

namespace {

// The commands are read from this file at run time, so the test follows whatever the README
// currently says.
const QString keysReadme = QStringLiteral(QVX_SOURCE_DIR "/keys/README.md");

// The indented command lines between "<!-- begin NAME -->" and "<!-- end NAME -->", indent
// removed; empty when the block is missing.
QString commandBlock(const char *name)
{
    const QList<QByteArray> lines = contentOf(keysReadme).split('\n');
    const QByteArray begin = QByteArray("<!-- begin ") + name + " -->";
    const QByteArray end = QByteArray("<!-- end ") + name + " -->";
    QStringList commands;
    bool inside = false;
    for (const QByteArray &line : lines) {
        // Markers are compared after trimming, so they may be indented or carry trailing spaces.
        if (line.trimmed() == begin) {
            inside = true;
        } else if (line.trimmed() == end) {
            // The first end marker closes the block; a block without one yields an empty string,
            // just as a missing block does.
            return commands.join(QLatin1Char('\n'));
        } else if (inside && line.startsWith("    ")) {
            commands << QString::fromUtf8(line.mid(4));
        }
    }
    return QString();
}

struct ShellRun
{
    bool ended = false;
    int exitCode = -1;
    QByteArray output;
};

// Runs the commands with sh -e in dir, the built qvx-publish first on the PATH.
ShellRun runInShell(const QString &commands, const QString &dir)
{
    // Putting the folder of the built qvx-publish before the existing PATH makes the README's bare
    // qvx-publish command run this build.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"),
                       QFileInfo(QStringLiteral(QVX_PUBLISH_PROGRAM)).absolutePath()
                           + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    QProcess shell;
    shell.setProcessEnvironment(environment);
    shell.setWorkingDirectory(dir);
    // Standard error is merged into the output, so a failing command's message appears in the
    // assertion text.
    shell.setProcessChannelMode(QProcess::MergedChannels);
    // With -e the shell stops at the first failing command, so later commands that succeed cannot
    // hide a broken step.
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-e"), QStringLiteral("-c"), commands});
    ShellRun run;
    // ended is false on a timeout of 120 s or a crash; exitCode and output are read either way.
    run.ended = shell.waitForFinished(120000) && shell.exitStatus() == QProcess::NormalExit;
    run.exitCode = shell.exitCode();
    run.output = shell.readAll();
    return run;
}

// The public key as the build embeds it: at the start of a zero-filled key block, imported whole.
bool verifiesWithBuiltKey(const QByteArray &publicKey, const QByteArray &content,
                          const QByteArray &signature, int *modulusBits)
{
    // The key sits at the start of a zero-filled block of the embedded size and is imported with
    // the block's full length rather than its own.
    std::vector<unsigned char> block(cryptKeyBlockSize, 0);
    std::copy(publicKey.begin(), publicKey.end(), block.begin());
    RsaKeyGuard key;
    rsaImportKey(key.key(), block.data(), cryptKeyBlockSize);
    key.setLoaded();
    *modulusBits = key.key()->type == PK_PUBLIC ? ltc_mp.count_bits(key.key()->N) : -1;
    return rsaVerifyHash(key.key(), reinterpret_cast<const unsigned char *>(content.constData()),
                         static_cast<unsigned long>(content.size()),
                         reinterpret_cast<const unsigned char *>(signature.constData()),
                         static_cast<unsigned long>(signature.size()));
}

TEST(PublisherKeyCommands, MakeAKeyPairThatTheBuildTakesAndThatSignsProductInis)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString makeKeys = commandBlock("make-key-pair");
    ASSERT_FALSE(makeKeys.isEmpty()) << "no make-key-pair block in keys/README.md";
    const ShellRun made = runInShell(makeKeys, dir.path());
    ASSERT_TRUE(made.ended);
    ASSERT_EQ(made.exitCode, 0) << "openssl is needed (scripts/setup installs it):\n"
                                << made.output.constData();
    const QString publicKeyPath = dir.filePath(QStringLiteral("publisher.public.der"));
    const QByteArray publicKey = contentOf(publicKeyPath);
    // The public key must be 140 bytes, and the embed script must report the same size in key.cpp.
    EXPECT_EQ(publicKey.size(), 140);

    // The build's own check of the configured key file, and the key block it writes from it.
    QProcess embed;
    embed.setProcessChannelMode(QProcess::MergedChannels);
    // Runs the build's embed script in script mode (-P) on the new key, writing key.cpp into the
    // temporary folder.
    embed.start(QStringLiteral(QVX_CMAKE_PROGRAM),
                {QStringLiteral("-DKEY_FILE=") + publicKeyPath,
                 QStringLiteral("-DOUTPUT=") + dir.filePath(QStringLiteral("key.cpp")),
                 QStringLiteral("-P"),
                 QStringLiteral(QVX_SOURCE_DIR "/keys/embed-public-key.cmake")});
    ASSERT_TRUE(embed.waitForFinished(60000));
    EXPECT_EQ(embed.exitCode(), 0) << embed.readAll().constData();
    EXPECT_TRUE(contentOf(dir.filePath(QStringLiteral("key.cpp"))).contains("(140 bytes)"));

    initCryptLibrary();
    const QByteArray ini = "[client]\nMacOS/qvxclient_mac=00::1\n";
    const QString iniPath = dir.filePath(QStringLiteral("qvx_client_macosx.ini"));
    for (const char *block : {"sign-with-qvx-publish", "sign-with-openssl"}) {
        ASSERT_TRUE(writeFile(iniPath, ini));
        // Removing the old signature keeps the second recipe from passing on the first one's file.
        QFile::remove(iniPath + QStringLiteral(".sig"));
        const QString sign = commandBlock(block);
        ASSERT_FALSE(sign.isEmpty()) << "no " << block << " block in keys/README.md";
        const ShellRun signedIni = runInShell(sign, dir.path());
        ASSERT_TRUE(signedIni.ended) << block;
        ASSERT_EQ(signedIni.exitCode, 0) << block << ":\n" << signedIni.output.constData();
        const QByteArray signature = contentOf(iniPath + QStringLiteral(".sig"));
        EXPECT_EQ(signature.size(), 128) << block;
        int bits = 0;
        EXPECT_TRUE(verifiesWithBuiltKey(publicKey, ini, signature, &bits)) << block;
        EXPECT_EQ(bits, 1024) << block;
        // The same signature must fail for the ini with one extra newline, so a verifier that
        // accepts any signature would not pass.
        EXPECT_FALSE(verifiesWithBuiltKey(publicKey, ini + "\n", signature, &bits)) << block;
    }
}

} // namespace
