/*
 * Helpers for tests of the task classes. waitUntil polls a condition while the event loop runs.
 * TaskEventLog turns the signals of watched tasks into named text lines. FakeTask, FakeAsyncTask
 * and FakeComposedTask count and log their calls and end as the test configures them, and FakeFunc
 * is the function an async fake creates, held back by an optional gate.
 */
#include "faketasks.h"

#include <QDeadlineTimer>
#include <QTest>

bool taskEnded(const TaskSpecification &task)
{
    // Only these three states count as ended; Running or any other state means the task is still
    // open.
    return task.state == TaskSpecification::Finished || task.state == TaskSpecification::Failed
        || task.state == TaskSpecification::Aborted;
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is checked before the deadline, so one that already holds returns true even
    // with a zero timeout.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // qWait runs the event loop, so queued signals and timers are delivered between checks.
        QTest::qWait(5);
    }
    return true;
}

void TaskEventLog::watch(TaskSpecification *task, const QString &name)
{
    // A new task may live where an earlier, deleted one did: the newest name wins.
    m_Names.prepend(qMakePair(static_cast<const TaskSpecification *>(task), name));
    // Each lambda captures the watched name by value, so the lines keep it after the task is gone.
    connect(task, &TaskSpecification::updateProgress, this,
            [this, name](qreal value) { add(name + " progress " + QString::number(value)); });
    connect(task, &TaskSpecification::finished, this, [this, name](TaskSpecification *t) {
        // The task pointer carried by the signal is named too when it differs: a task watched as
        // "a" that reports task "b" logs "a finished b".
        add(name + " finished" + (nameOf(t) == name ? QString() : " " + nameOf(t)));
    });
    connect(task, &TaskSpecification::canceled, this, [this, name](TaskSpecification *t) {
        add(name + " canceled" + (nameOf(t) == name ? QString() : " " + nameOf(t)));
    });
    connect(task, &TaskSpecification::message, this,
            [this, name](const QString &text) { add(name + " message " + text); });
    connect(task, &TaskSpecification::error, this,
            [this, name](const QString &text) { add(name + " error " + text); });
    connect(task, &TaskSpecification::otherTaskCancelled, this,
            [this, name](TaskSpecification *t) { add(name + " other " + nameOf(t)); });
}

// m_Names is searched from the front, where watch puts the newest name; any pointer never watched
// gives "?".
QString TaskEventLog::nameOf(const TaskSpecification *task) const
{
    for (const auto &entry : m_Names) {
        if (entry.first == task)
            return entry.second;
    }
    return QStringLiteral("?");
}

// PrintTo overloads let Google Test show QStrings and QStringLists quoted in failed expectations.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '{';
    for (int i = 0; i < list.size(); ++i) {
        *os << (i ? ", " : "");
        PrintTo(list.at(i), os);
    }
    *os << '}';
}

QStringList TaskEventLog::filtered(const QString &prefix) const
{
    QStringList result;
    // Lines keep their order. Matching is by plain prefix, so "a" also matches "ab execute"; a
    // prefix of "a " keeps them apart.
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            result.append(line);
    }
    return result;
}

FakeTask::FakeTask(const QString &name, QObject *parent, double weight, End endInExecute,
                   TaskEventLog *log)
    : TaskSpecification(parent, weight)
    , name(name)
    , endInExecute(endInExecute)
    , log(log)
{
    if (log)
        log->watch(this, name);
}

void FakeTask::execute()
{
    ++executeCount;
    if (log)
        log->add(name + " execute");
    // The state is Running before the chosen ending is called; with Never the task stays Running
    // until the test ends it.
    state = Running;
    switch (endInExecute) {
    case End::Never:
        break;
    case End::Finish:
        finish();
        break;
    case End::Fail:
        fail();
        break;
    case End::Abort:
        abort();
        break;
    }
}

void FakeTask::cancel()
{
    TaskSpecification::cancel();
    // The base cancel runs first, and abort follows only if the task is still Running after it.
    if (abortOnCancel && state == Running)
        abort();
}

void FakeTask::handleOtherTaskCancelled(TaskSpecification *other)
{
    Q_UNUSED(other);
    ++otherCancelledCount;
    // Each notification is counted; failing on it is only done when failOnOtherCancelled is set.
    if (failOnOtherCancelled)
        fail();
}

void FakeTask::getDownloadProgress(qulonglong *done, qulonglong *total, qulonglong *speed,
                                   bool *downloading)
{
    *done = dlDone;
    *total = dlTotal;
    *speed = dlSpeed;
    *downloading = dlActive;
}

FakeFunc::FakeFunc(bool result, QList<qreal> progressSteps, QStringList messages,
                   QStringList errors, std::shared_ptr<WorkerGate> gate)
    : m_Result(result)
    , m_ProgressSteps(std::move(progressSteps))
    , m_Messages(std::move(messages))
    , m_Errors(std::move(errors))
    , m_Gate(std::move(gate))
{ }

bool FakeFunc::run()
{
    // Blocks until the test releases a permit on the gate, so the run can be held before it emits
    // anything.
    if (m_Gate)
        m_Gate->permits.acquire();
    // Messages come first, then errors, then progress steps, and the configured result is returned
    // last.
    for (const QString &text : qAsConst(m_Messages))
        emit message(text);
    for (const QString &text : qAsConst(m_Errors))
        emit error(text);
    for (qreal step : qAsConst(m_ProgressSteps))
        emit progress(step);
    return m_Result;
}

FakeAsyncTask::FakeAsyncTask(const QString &name, QObject *parent, double weight, bool result,
                             TaskEventLog *log)
    : ASyncTaskSpecification(parent, weight)
    , name(name)
    , result(result)
    , log(log)
{
    if (log)
        log->watch(this, name);
}

void FakeAsyncTask::execute()
{
    ++executeCount;
    // Logged before the base execute, so the "execute" line comes before anything the base emits
    // during the call.
    if (log)
        log->add(name + " execute");
    ASyncTaskSpecification::execute();
}

ASyncFunc *FakeAsyncTask::createFunc()
{
    // Each call makes a new FakeFunc from the current lists and gate, so later changes only reach
    // the next function made.
    return new FakeFunc(result, progressSteps, messages, errors, gate);
}

void FakeAsyncTask::handleOtherTaskCancelled(TaskSpecification *other)
{
    Q_UNUSED(other);
    // Unlike FakeTask, this only counts and never fails.
    ++otherCancelledCount;
}

FakeComposedTask::FakeComposedTask(const QString &name, int maxParallel, QObject *parent,
                                   double weight, TaskEventLog *log)
    : ComposedTaskSpecification(maxParallel, parent, weight)
    , name(name)
    , log(log)
{
    if (log)
        log->watch(this, name);
}

void FakeComposedTask::execute()
{
    if (log)
        log->add(name + " execute");
    // No execute count is kept here; the task is marked Running before its subtasks are started.
    state = Running;
    startSubtasks();
}

void FakeComposedTask::subtasksDone()
{
    ++subtasksDoneCount;
    // Counted and logged before the base handling, so this line comes before what the base does
    // next.
    if (log)
        log->add(name + " subtasksDone");
    ComposedTaskSpecification::subtasksDone();
}
