#include "rollback.h"

#include "fs/filetree.h"
#include "fs/keptfile.h"
#include "fs/noreplacemove.h"
#include "fs/systemerror.h"

#include <QDebug>
#include <QMetaMethod>
#include <QMetaObject>
#include <QObject>

RollbackData::RollbackData(int op, const QString &from, const QString &to)
    : path(to)
    , path2(from)
    , op(op)
{
    // Always checked: a wrong record would undo the wrong thing.
    if (op != FILE_RENAME)
        qt_assert("op==FILE_RENAME", __FILE__, __LINE__);
}

RollbackData::RollbackData(int op, const QString &path)
    : path(path)
    , op(op)
{
    if (op == FILE_RENAME)
        qt_assert("op!=FILE_RENAME", __FILE__, __LINE__);
}

bool RollbackData::rollback(QObject *receiver)
{
    bool ok = false;
    switch (op) {
    case DIR_CREATE: {
        // Not Qt's rmdir or remove: they do not say why they failed.
        QString reason;
        ok = removeEmptyFolder(path, &reason);
        if (!ok)
            message(receiver,
                    withSystemReason(
                        QObject::tr("warning: rollback create dir %1 failed").arg(path), reason));
        break;
    }
    case FILE_CREATE: {
        const FileIdentity now = FileIdentity::at(path);
        const bool someoneElses = file.known() && now.known() && now != file;
        QString reason;
        ok = !someoneElses && removeName(path, &reason);
        if (!ok)
            message(receiver,
                    withSystemReason(
                        QObject::tr("warning: rollback create file %1 failed").arg(path),
                        someoneElses ? QObject::tr("another file has taken its name") : reason));
        break;
    }
    case FILE_RENAME: {
        // Across file systems the move is a copy that brings back the file's mode; one cut
        // short by a full disk does not stay in the file's place (as QFile::rename's does).
        QString reason;
        ok = moveFileWithoutReplacing(path, path2, &reason);
        if (!ok)
            message(receiver,
                    withSystemReason(
                        QObject::tr("warning: rollback rename %1 to %2 failed").arg(path2, path),
                        reason));
        break;
    }
    default:
        qFatal("Should not reach here");
    }
    return ok;
}

void RollbackData::message(QObject *receiver, const QString &text)
{
    if (!receiver)
        return;
    const QMetaObject *meta = receiver->metaObject();
    const int index
        = meta->indexOfMethod(QMetaObject::normalizedSignature("message(QString)").constData());
    if (index < 0) {
        qDebug() << "Warning: message signal was not found in RollbackData::message";
        return;
    }
    meta->method(index).invoke(receiver, Qt::AutoConnection, Q_ARG(QString, text));
}

void RollbackDataList::append(const RollbackData &record)
{
    QList<RollbackData>::append(record);
}

void RollbackDataList::append(const RollbackDataList &other)
{
    QList<RollbackData>::append(other);
}

void RollbackDataList::clear()
{
    QList<RollbackData>::clear();
}

namespace {

std::function<void(const RollbackData &)> &stepHook()
{
    static std::function<void(const RollbackData &)> hook;
    return hook;
}

// A written file and, just before it, the record that keeps the file it replaced: one file.
bool replacesAKeptFile(const RollbackData &written, const RollbackData &before)
{
    return written.op == RollbackData::FILE_CREATE && before.op == RollbackData::FILE_RENAME
        && before.path2 == written.path;
}

// Puts the kept file back over the written one in one step, so that a run cut off at any
// instant leaves the old file or the new one at the name, never nothing.
bool putKeptFileBack(RollbackData &written, RollbackData &kept, QObject *receiver)
{
    QString reason;
    bool taken = false;
    if (KeptFile::putBack(kept.path, written.path, written.file, &reason, &taken))
        return true;
    if (taken)
        written.message(
            receiver,
            withSystemReason(
                QObject::tr("warning: rollback create file %1 failed").arg(written.path), reason));
    kept.message(
        receiver,
        withSystemReason(
            QObject::tr("warning: rollback rename %1 to %2 failed").arg(kept.path2, kept.path),
            reason));
    return false;
}

} // namespace

void setRollbackStepHook(const std::function<void(const RollbackData &record)> &hook)
{
    stepHook() = hook;
}

bool RollbackDataList::rollback(QObject *receiver)
{
    bool allUndone = true;
    while (!isEmpty()) {
        // Taken out first, so a record is never undone twice.
        RollbackData record = takeLast();
        if (stepHook())
            stepHook()(record);
        bool undone = false;
        if (!isEmpty() && replacesAKeptFile(record, last())) {
            RollbackData kept = takeLast();
            undone = putKeptFileBack(record, kept, receiver);
        } else {
            undone = record.rollback(receiver);
        }
        if (!undone)
            allUndone = false;
    }
    return allUndone;
}
