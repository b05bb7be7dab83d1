// A reader that must not wait on a FIFO put where it reads: run it with a bound, and release it
// when it hangs, so that the test fails instead of hanging.
#ifndef FIFO_TEST_SUPPORT_H
#define FIFO_TEST_SUPPORT_H

#include <QFile>
#include <QString>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

inline bool makeFifo(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// Runs read on a thread of its own. A read still blocked after 10 s is released by opening the
// FIFO's write end (its open returns, its read sees the end), and counts as hung: false.
inline bool returnsDespiteFifo(const QString &fifo, const std::function<void()> &read)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread reader([&] {
        read();
        done.set_value();
    });
    const bool returned = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    reader.join();
    return returned;
}

#endif // FIFO_TEST_SUPPORT_H
