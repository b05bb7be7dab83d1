/*
 * Tests DownloadTaskSpecification, which fetches one remote file of an image version into a
 * scratch file named by partialPath and gives it the local name only once it is whole. makeTask
 * builds a task from a remote name, an expected size and a local name, with weight 0.8, and
 * TaskEventLog records its signals under "dl". runToEnd executes the task and waits for it to end.
 * Results come from the task's state and progress, its message and error texts,
 * getDownloadProgress read through poll, the files on disk and the server's request log. Looping
 * tests reset the replies and the log before each case, and each new task replaces the old one.
 */
#include "downloadtaskspecification.h"
#include "test_download_support.h"
#include "test_peaksize.h"
#include "testfiles.h"

#include <QFileInfo>
#include <QNetworkProxy>

#include <unistd.h>

#include <memory>

namespace {

const int version = 7;
// The remote name used unless a case passes another, such as the .sig name.
const QString remote = QStringLiteral("common_client/lib/libfoo.dylib");

class DownloadTaskTest : public ImageServerTest
{
protected:
    DownloadTaskSpecification *makeTask(qint64 expectedSize, const QString &name = "libfoo.dylib",
                                        const QString &remoteName = remote)
    {
        localPath = local(name);
        // Weight 0.8: progress reaches 0.8 when the file is whole, and received divides by it to
        // get back to bytes.
        task.reset(new DownloadTaskSpecification(&manager, remoteName, version, localPath,
                                                 expectedSize, nullptr, 0.8));
        events.watch(task.get(), "dl");
        return task.get();
    }

    bool runToEnd()
    {
        task->execute();
        return waitUntil([this] { return taskEnded(*task); });
    }

    QStringList texts() const
    {
        // Message texts come first, then error texts, so the order between the two kinds is not
        // kept.
        QStringList out = events.filtered("dl message ");
        out += events.filtered("dl error ");
        return out;
    }

    struct Poll
    {
        qulonglong done = 0;
        qulonglong total = 0;
        qulonglong speed = 0;
        bool downloading = false;
    };

    Poll poll()
    {
        Poll p;
        task->getDownloadProgress(&p.done, &p.total, &p.speed, &p.downloading);
        return p;
    }

    bool noPartialFile() const
    {
        return !QFile::exists(DownloadTaskSpecification::partialPath(localPath));
    }

    QString path(const QString &remoteName = remote) const
    {
        return imagePath(version, remoteName);
    }

    // Bytes written so far in this attempt, as the progress tells them.
    qint64 received(qint64 total) const { return qRound64(task->progress / 0.8 * double(total)); }

    std::unique_ptr<DownloadTaskSpecification> task;
    TaskEventLog events;
    QString localPath;
};

TEST_F(DownloadTaskTest, WholeFileArrivesUnderItsLocalName)
{
    const QByteArray body = patternBytes(20000);
    const struct
    {
        const char *name;
        qint64 expected;
        qulonglong polledTotal;
    } cases[] = {
        {"size known", body.size(), qulonglong(body.size())},
        {"size announced by the server", -1, qulonglong(body.size())},
        {"size 0 given", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReplies();
        server.setReply(path(), TestHttpServer::Reply::ok(body));
        events.lines.clear();
        makeTask(c.expected);
        // Before the run the polled total is the expected size, with -1 (unknown) shown as 0.
        EXPECT_EQ(poll().total, c.expected < 0 ? 0u : qulonglong(c.expected));

        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(task->state, int(TaskSpecification::Finished));
        EXPECT_EQ(contentOf(localPath), body);
        EXPECT_TRUE(noPartialFile());
        EXPECT_EQ(texts(),
                  QStringList({"dl message Downloading " + remote,
                               "dl message Downloading " + remote + " finished"}));
        EXPECT_DOUBLE_EQ(task->progress, 0.8);
        const Poll p = poll();
        EXPECT_EQ(p.done, qulonglong(body.size()));
        // With -1 the total is taken from the server once the body arrives; with 0 it stays 0 even
        // though all 20000 bytes were written.
        EXPECT_EQ(p.total, c.polledTotal);
        EXPECT_FALSE(p.downloading);
        ASSERT_FALSE(server.requests().isEmpty());
        EXPECT_EQ(server.requests().last().path, path());
    }
}

// Redirects are not followed: what the image server does not deliver itself counts as missing.
TEST_F(DownloadTaskTest, EveryStatusOtherThan200FailsAllFiveAttempts)
{
    // 206 counts as a failure like any other status; the 302 points at a path with a good reply,
    // and that path must never be requested.
    for (int status : {404, 302, 401, 500, 206}) {
        SCOPED_TRACE(status);
        server.clearReplies();
        server.setReply(path(),
                        status == 302 ? TestHttpServer::Reply::redirect("/elsewhere")
                                      : TestHttpServer::Reply::withStatus(status, "not the file"));
        server.setReply("/elsewhere", TestHttpServer::Reply::ok("redirected"));
        events.lines.clear();
        makeTask(-1);
        // What an earlier run left at the local name must not look like a download of this one.
        ASSERT_TRUE(writeFile(localPath, QByteArray()));
        const int before = server.requestCount(path());

        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(task->state, int(TaskSpecification::Failed));
        // Each run makes five attempts and logs one "returned" text for each.
        EXPECT_EQ(server.requestCount(path()) - before, 5);
        EXPECT_EQ(server.requestCount("/elsewhere"), 0);
        QStringList expected {"dl message Downloading " + remote};
        for (int i = 0; i < 5; ++i)
            expected << QString("dl message %1 returned %2").arg(remote).arg(status);
        expected << "dl message Unable to download " + remote;
        EXPECT_EQ(texts(), expected);
        // The empty file written beforehand at the local name is gone after the failure.
        EXPECT_FALSE(QFile::exists(localPath));
        EXPECT_TRUE(noPartialFile());
    }
}

TEST_F(DownloadTaskTest, ConnectionClosedEarlyIsRetriedUpToFiveAttempts)
{
    const QByteArray body = patternBytes(50000, 3);
    TestHttpServer::Reply cut = TestHttpServer::Reply::ok(body);
    cut.behaviour = TestHttpServer::CloseAfter;
    // Each cut reply closes the connection after 10000 of its 50000 bytes.
    cut.cutAfter = 10000;
    const struct
    {
        const char *name;
        qint64 expected;
        int cutReplies;
        int endState;
    } cases[] = {
        {"two cuts, size known", body.size(), 2, TaskSpecification::Finished},
        {"four cuts, size unknown", -1, 4, TaskSpecification::Finished},
        {"five cuts", body.size(), 5, TaskSpecification::Failed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReplies();
        QList<TestHttpServer::Reply> replies;
        for (int i = 0; i < c.cutReplies; ++i)
            replies << cut;
        replies << TestHttpServer::Reply::ok(body);
        server.setReplies(path(), replies);
        events.lines.clear();
        makeTask(c.expected);
        const int before = server.requestCount(path());

        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(task->state, c.endState);
        // Attempts are the cuts plus the good reply, capped at five: 2 cuts give 3, 4 give 5, and
        // with 5 cuts the good reply is never reached.
        EXPECT_EQ(server.requestCount(path()) - before, qMin(5, c.cutReplies + 1));
        // One reason per failed attempt between the first and the last text.
        const QStringList t = texts();
        // Texts are "Downloading", one reason per failed attempt, then "finished" or "Unable";
        // five cuts give 5 + 2 = 7.
        ASSERT_EQ(t.size(), qMin(5, c.cutReplies) + 2) << t.join('\n').toStdString();
        EXPECT_TRUE(noPartialFile());
        if (c.endState == TaskSpecification::Finished) {
            EXPECT_EQ(t.last(), "dl message Downloading " + remote + " finished");
            EXPECT_EQ(contentOf(localPath), body);
            EXPECT_EQ(poll().done, qulonglong(body.size()));
        } else {
            EXPECT_EQ(t.last(), "dl message Unable to download " + remote);
            EXPECT_FALSE(QFile::exists(localPath));
        }
    }
}

TEST_F(DownloadTaskTest, SixteenthPollWithoutDataRestartsTheTransfer)
{
    const QByteArray body = patternBytes(10000, 5);
    TestHttpServer::Reply stall = TestHttpServer::Reply::ok(body);
    stall.behaviour = TestHttpServer::StallAfter;
    // The first reply stalls after 100 of 10000 bytes; the second, whole reply goes to the
    // restarted transfer.
    stall.cutAfter = 100;
    server.setReplies(path(), {stall, TestHttpServer::Reply::ok(body)});
    makeTask(body.size());

    // Polls before a transfer runs do not count.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(poll().downloading);
    task->execute();
    // 1% of the 0.8 weight means the first 100 of the 10000 bytes are in.
    ASSERT_TRUE(waitUntil([this] { return task->progress >= 0.8 * 0.01 - 1e-9; }));
    // Only whole files ever carry the local name.
    EXPECT_FALSE(QFile::exists(localPath));

    Poll first = poll();
    // The first poll of the transfer sees all 100 bytes as new, so speed is 100.
    EXPECT_EQ(first.done, 100u);
    EXPECT_EQ(first.total, qulonglong(body.size()));
    EXPECT_EQ(first.speed, 100u);
    EXPECT_TRUE(first.downloading);
    // Polls two to fifteen find no new bytes: the task still reports downloading, with speed 0,
    // and logs nothing more.
    for (int i = 2; i <= 15; ++i) {
        const Poll p = poll();
        EXPECT_TRUE(p.downloading) << i;
        EXPECT_EQ(p.speed, 0u) << i;
    }
    EXPECT_EQ(texts().size(), 1);
    // The sixteenth poll ends the attempt: downloading turns false and the timed-out text is
    // logged.
    const Poll timedOut = poll();
    EXPECT_FALSE(timedOut.downloading);
    EXPECT_EQ(texts().value(1), "dl message file " + remote + " timed out");

    ASSERT_TRUE(waitUntil([this] { return taskEnded(*task); }));
    EXPECT_EQ(task->state, int(TaskSpecification::Finished));
    // One request for the stalled attempt and one for the restart.
    EXPECT_EQ(server.requestCount(path()), 2);
    EXPECT_EQ(contentOf(localPath), body);
}

TEST_F(DownloadTaskTest, CancelRemovesThePartialFileOnlyWhileRunning)
{
    const QByteArray body = patternBytes(10000);
    TestHttpServer::Reply stall = TestHttpServer::Reply::ok(body);
    stall.behaviour = TestHttpServer::StallAfter;
    stall.cutAfter = 500;
    server.setReply(path(), stall);
    makeTask(body.size());

    // Canceling before execute only records the request; the state stays Idle and no canceled
    // signal is sent.
    task->cancel();
    EXPECT_TRUE(task->cancelRequested);
    EXPECT_EQ(task->state, int(TaskSpecification::Idle));
    EXPECT_TRUE(events.filtered("dl canceled").isEmpty());

    task->cancelRequested = false;
    task->execute();
    ASSERT_TRUE(waitUntil([this] { return task->progress > 0.0; }));
    // Canceling mid-transfer gives Aborted and one canceled signal, and leaves neither the scratch
    // file nor the local name.
    task->cancel();
    EXPECT_EQ(task->state, int(TaskSpecification::Aborted));
    EXPECT_EQ(events.filtered("dl canceled").size(), 1);
    EXPECT_FALSE(QFile::exists(localPath));
    EXPECT_TRUE(noPartialFile());
    EXPECT_FALSE(poll().downloading);
}

TEST_F(DownloadTaskTest, ResetAfterFailureGivesFiveFreshAttempts)
{
    QList<TestHttpServer::Reply> replies;
    // Nine 503 replies: the first run takes five, and after the reset the second run gets replies
    // six to ten, the tenth being the file.
    for (int i = 0; i < 9; ++i)
        replies << TestHttpServer::Reply::withStatus(503);
    replies << TestHttpServer::Reply::ok("finally");
    server.setReplies(path(), replies);
    makeTask(-1);

    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(task->state, int(TaskSpecification::Failed));
    task->reset();
    EXPECT_EQ(task->state, int(TaskSpecification::Idle));
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(task->state, int(TaskSpecification::Finished));
    EXPECT_EQ(server.requestCount(path()), 10);
    EXPECT_EQ(contentOf(localPath), QByteArray("finally"));
}

// The text names the name that could not be made, the download's scratch name or its own, and
// the system's reason.
TEST_F(DownloadTaskTest, LocalFileThatCannotBeMadeFailsAtOnce)
{
    server.setReply(path(), TestHttpServer::Reply::ok("x"));
    // What the system says when a name to be removed is a folder.
#ifdef __APPLE__
    const char *const folderInTheWay = "Operation not permitted";
#else
    // The system's text for removing a folder as if it were a file differs by platform, and the
    // expected messages compare it word for word.
    const char *const folderInTheWay = "Is a directory";
#endif
    const struct
    {
        const char *label;
        QString name;
        QString folderAt; // relative to the download folder; none when empty
        bool namesScratch;
        const char *reason;
    } cases[] = {
        {"missing folder", "no/such/folder/file", QString(), true, "No such file or directory"},
        {"folder at the scratch name", "blocked.bin",
         QFileInfo(DownloadTaskSpecification::partialPath(local("blocked.bin"))).fileName(), true,
         folderInTheWay},
        {"folder at the download's name", "taken.bin", "taken.bin", false, folderInTheWay},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.folderAt.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(local(c.folderAt)));
        }
        events.lines.clear();
        // Expected size 1; the check after the loop shows no case ever reached the server.
        makeTask(1, c.name);
        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(task->state, int(TaskSpecification::Failed));
        const QString named
            = c.namesScratch ? DownloadTaskSpecification::partialPath(localPath) : localPath;
        EXPECT_EQ(
            texts(),
            QStringList({"dl message Downloading " + remote,
                         "dl error Unable to create file " + named + " for saving: " + c.reason}));
        if (!c.folderAt.isEmpty()) {
            // The folder that was in the way is left as it was.
            EXPECT_TRUE(QFileInfo(local(c.folderAt)).isDir());
        }
    }
    EXPECT_EQ(server.totalRequestCount(), 0);
}

TEST_F(DownloadTaskTest, GoesThroughTheManagersProxy)
{
    // The base host lies under .invalid, which does not resolve, so the request can succeed only
    // through the proxy.
    Configuration::imageServerBaseUrl = QStringLiteral("http://images.example.invalid/base/");
    manager.setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), server.port()));
    server.setReply(QString("/base/%1/%2").arg(version).arg(remote),
                    TestHttpServer::Reply::ok("via proxy"));
    makeTask(-1);
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(task->state, int(TaskSpecification::Finished));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests().at(0).proxyForm);
    // A proxy-form request carries the absolute URL as its target, the base host included.
    EXPECT_TRUE(server.requests().at(0).target.startsWith("http://images.example.invalid/"));
    EXPECT_EQ(contentOf(localPath), QByteArray("via proxy"));
}

// A hostile or broken server can neither fill the disk nor make us take more than the line
// states; without a stated size the fixed bounds hold.
TEST_F(DownloadTaskTest, ABodyPastTheSizeLimitFailsEveryAttemptUnwritten)
{
    // The bound for .sig files, which holds when the stated size is 0 or -1, as the limit column
    // of the cases shows.
    const qint64 sigLimit = 64 * 1024;
    const QString sig = QStringLiteral("common_client/lib/libfoo.dylib.sig");
    TestHttpServer::Reply lengthTooLarge = TestHttpServer::Reply::ok(patternBytes(5000));
    TestHttpServer::Reply hugeLength = TestHttpServer::Reply::ok(patternBytes(20));
    // Announces 10^15 bytes while sending only 20.
    hugeLength.announcedLength = 1000000000000000LL;
    // Kept open: a close racing the headers would end the attempt for another reason.
    hugeLength.behaviour = TestHttpServer::StallAfter;
    hugeLength.cutAfter = 20;
    TestHttpServer::Reply unannounced = TestHttpServer::Reply::ok(patternBytes(5000));
    // No Content-Length is sent, so the length shows only as the body goes on.
    unannounced.sendLength = false;
    const struct
    {
        const char *name;
        QString remote;
        qint64 expected;
        TestHttpServer::Reply reply;
        qint64 limit;
    } cases[] = {
        {"endless body, 20 bytes stated", remote, 20,
         TestHttpServer::Reply::endless(patternBytes(1000), 8 << 20), 20},
        {"Content-Length above the stated size", remote, 20, lengthTooLarge, 20},
        {"Content-Length of 10^15", remote, 20, hugeLength, 20},
        {"longer body without Content-Length", remote, 20, unannounced, 20},
        {"signature padded past its bound", sig, 0,
         TestHttpServer::Reply::ok(patternBytes(int(sigLimit) + 1)), sigLimit},
        {"endless signature, no size given", sig, -1,
         TestHttpServer::Reply::endless(patternBytes(128), 8 << 20), sigLimit},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReplies();
        server.setReply(path(c.remote), c.reply);
        events.lines.clear();
        makeTask(c.expected, QFileInfo(c.remote).fileName(), c.remote);
        EXPECT_EQ(task->sizeLimit(), c.limit);
        const int before = server.requestCount(path(c.remote));
        // PeakSize watches both names for the whole run, and the check below asserts neither ever
        // grew past the limit.
        PeakSize written({localPath, DownloadTaskSpecification::partialPath(localPath)});

        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(task->state, int(TaskSpecification::Failed));
        EXPECT_EQ(server.requestCount(path(c.remote)) - before, 5);
        QStringList expected {"dl message Downloading " + c.remote};
        for (int i = 0; i < 5; ++i)
            expected
                << QString("dl message Download of %1 exceeds %2 bytes").arg(c.remote).arg(c.limit);
        expected << "dl message Unable to download " + c.remote;
        EXPECT_EQ(texts(), expected);
        EXPECT_LE(written.peak(), c.limit);
        EXPECT_FALSE(QFile::exists(localPath));
        EXPECT_TRUE(noPartialFile());
    }
}

TEST_F(DownloadTaskTest, BodiesUpToTheLimitArrive)
{
    // Exactly 65536 bytes, the signature bound, which must still be accepted.
    const QByteArray sigBody = patternBytes(64 * 1024, 2);
    TestHttpServer::Reply unannounced = TestHttpServer::Reply::ok(patternBytes(20, 4));
    unannounced.sendLength = false;
    const struct
    {
        const char *name;
        QString remote;
        qint64 expected;
        TestHttpServer::Reply reply;
    } cases[] = {
        {"stated size, no Content-Length", remote, 20, unannounced},
        {"signature of exactly the bound", remote + ".sig", 0, TestHttpServer::Reply::ok(sigBody)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReplies();
        server.setReply(path(c.remote), c.reply);
        makeTask(c.expected, QFileInfo(c.remote).fileName(), c.remote);
        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(task->state, int(TaskSpecification::Finished));
        EXPECT_EQ(contentOf(localPath), c.reply.body);
    }
}

// The stall clock is the poll: the test polls by hand, each time once new bytes have arrived.
TEST_F(DownloadTaskTest, ATrickleBelowOneKiBPerPollRestartsLikeSilence)
{
    const struct
    {
        const char *name;
        int piece;
        bool timesOut;
    } cases[] = {
        {"one byte per poll", 1, true},
        {"1023 bytes per poll", 1023, true},
        {"1 KiB per poll", 1024, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Forty pieces keep the transfer going past the sixteenth poll.
        const QByteArray body = patternBytes(c.piece * 40, 6);
        TestHttpServer::Reply trickle = TestHttpServer::Reply::ok(body);
        // The server sends one chunk of piece bytes each time the test calls sendNextPieces.
        trickle.chunkSize = c.piece;
        trickle.pacedByTest = true;
        server.clearReplies();
        server.setReplies(path(), {trickle, TestHttpServer::Reply::ok(body)});
        events.lines.clear();
        makeTask(body.size());
        const int before = server.requestCount(path());
        task->execute();

        for (int i = 1; i <= 16; ++i) {
            const qint64 target = qint64(i) * c.piece;
            // received turns progress back into bytes; with piece 1023 and i = 3 the wait is for
            // 3069 bytes.
            ASSERT_TRUE(waitUntil([&] { return received(body.size()) >= target; })) << i;
            // Exactly one piece since the last poll, however the pieces were delivered.
            const Poll p = poll();
            ASSERT_EQ(p.done, qulonglong(target)) << i;
            // Fewer than 1024 new bytes per poll counts as no progress, so those cases time out on
            // the sixteenth poll; 1024 bytes per poll never does.
            EXPECT_EQ(p.downloading, !(c.timesOut && i == 16)) << i;
            server.sendNextPieces();
        }
        EXPECT_EQ(texts().contains("dl message file " + remote + " timed out"), c.timesOut);

        // Pieces keep being released while waiting, since the trickling attempt moves only when
        // told to.
        ASSERT_TRUE(waitUntil([this] {
            server.sendNextPieces();
            return taskEnded(*task);
        }));
        EXPECT_EQ(task->state, int(TaskSpecification::Finished));
        // Two requests when the trickle timed out, one otherwise.
        EXPECT_EQ(server.requestCount(path()) - before, c.timesOut ? 2 : 1);
        EXPECT_EQ(contentOf(localPath), body);
    }
}

// Another local user may put a link or a second name of a file of theirs at the part name
// between two runs: the download replaces it and never writes into what it points at.
TEST_F(DownloadTaskTest, ALinkPlantedAtThePartNameIsNotFollowed)
{
    const QByteArray body = patternBytes(3000, 8);
    const QByteArray theirs = "someone else's file\n";
    const QString outside = local("outside.txt");
    const QString missing = local("created-outside.txt");
    // What is placed at the scratch name before the run: a symlink to another file, a symlink to a
    // missing name, a hard link to another file, or a plain file.
    enum Plant { SymLink, DanglingLink, HardLink, PlainFile };
    for (const Plant plant : {SymLink, DanglingLink, HardLink, PlainFile}) {
        SCOPED_TRACE(int(plant));
        server.clearReplies();
        server.setReply(path(), TestHttpServer::Reply::ok(body));
        makeTask(body.size());
        const QString part = DownloadTaskSpecification::partialPath(localPath);
        QFile::remove(outside);
        QFile::remove(missing);
        QFile::remove(part);
        // For PlainFile the foreign content sits at the scratch name itself; otherwise it sits in
        // outside, which the links point at.
        ASSERT_TRUE(writeFile(plant == PlainFile ? part : outside, theirs));
        const QByteArray partName = QFile::encodeName(part);
        int planted = 0;
        if (plant == SymLink)
            planted = ::symlink(QFile::encodeName(outside).constData(), partName.constData());
        if (plant == DanglingLink)
            planted = ::symlink(QFile::encodeName(missing).constData(), partName.constData());
        if (plant == HardLink)
            planted = ::link(QFile::encodeName(outside).constData(), partName.constData());
        ASSERT_EQ(planted, 0);

        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(task->state, int(TaskSpecification::Finished));
        EXPECT_EQ(contentOf(localPath), body);
        EXPECT_FALSE(QFileInfo(localPath).isSymLink());
        if (plant != PlainFile) {
            // The file the link pointed at keeps its content.
            EXPECT_EQ(contentOf(outside), theirs);
        }
        // A dangling link must not cause its target to be created.
        EXPECT_FALSE(QFile::exists(missing));
        EXPECT_TRUE(noPartialFile());
        // Removed so that the next plant starts with no local file.
        QFile::remove(localPath);
    }
}

// The local name taken by something that cannot be replaced while the bytes arrive: the
// message says why the finished download could not be put in place.
TEST_F(DownloadTaskTest, AFinishedDownloadThatCannotBePutInPlaceSaysWhy)
{
    const QByteArray body = patternBytes(4096, 9);
    TestHttpServer::Reply paced = TestHttpServer::Reply::ok(body);
    paced.chunkSize = 1024;
    paced.pacedByTest = true;
    server.setReply(path(), paced);
    makeTask(body.size());
    task->execute();
    // Waits until the first 1024-byte piece is written, so the download is under way before its
    // local name is taken.
    ASSERT_TRUE(waitUntil([&] { return received(body.size()) >= 1024; }));
    // A folder with content at the local name cannot be replaced by the finished file.
    ASSERT_TRUE(QDir().mkpath(localPath + "/inside"));

    ASSERT_TRUE(waitUntil([this] {
        server.sendNextPieces();
        return taskEnded(*task);
    }));
    EXPECT_EQ(task->state, int(TaskSpecification::Failed));
    const QString moveText = QStringLiteral("dl message Could not move '%1' to '%2': ")
                                 .arg(DownloadTaskSpecification::partialPath(localPath), localPath);
    const QStringList moves = texts().filter(moveText);
    // Exactly one move text; the length check below shows the system's reason follows the colon.
    ASSERT_EQ(moves.size(), 1) << texts().join('\n').toStdString();
    EXPECT_GT(moves.first().size(), moveText.size());
    // The scratch file is removed even though the move failed.
    EXPECT_TRUE(noPartialFile());
}

} // namespace
