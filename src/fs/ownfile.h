// Files of our own: what a name leads to, and whether it is a plain file that only we made. In a
// folder others can write, a name may lead to a link, a FIFO or a second name of someone else's
// file; none of them is opened through, emptied or written.
#ifndef FS_OWNFILE_H
#define FS_OWNFILE_H

#include <QString>

#include <sys/stat.h>

// Which file a name leads to; zero when not known.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;

    bool known() const { return inode != 0; }
    bool operator==(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }

    static FileIdentity of(const struct stat &info);
    // Of what lies at path itself, a link not followed; unknown when nothing does.
    static FileIdentity at(const QString &path);
};

// A regular file of the user who runs us, with no second name through which someone else
// could reach it.
bool isPlainFileOfOurs(const struct stat &info);
// Why info is no such file ("it belongs to user 1001", "it has 2 links" ...); empty when it is.
QString whyNotPlainFileOfOurs(const struct stat &info);

// The text for a file that took the place of one of ours.
QString notOursText();

// Opens the regular file at path read-only, a link there not followed, when it is a plain file
// of ours; -1 with *reason (when not null) saying why not ("it has 2 links" ...). info (when not
// null) gets its fstat.
int openPlainFileOfOurs(const QString &path, struct stat *info, QString *reason);

// The folder name below the folder at parent, made with mode when missing, opened without
// following a link there; -1 unless it is a folder of ours that no one else may write, with
// errno set (EPERM for a folder that is there but not such a one).
int openFolderOfOurs(const QString &parent, const char *name, mode_t mode);

// Gives the folder at path the mode; a link there is not followed. False with errno set.
bool giveFolderMode(const QString &path, mode_t mode);

// The file name in the folder folderFd, made with mode when missing and opened for writing
// without following a link or blocking on a FIFO; emptied only once it is known to be a plain
// file of ours (a refused file keeps every byte). -1 when it is not.
int openPlainFileOfOursIn(int folderFd, const QString &name, mode_t mode);

// Whether the system lets us write the file at path, asked by opening it for writing: a link
// there not followed, never blocking, not a byte changed. file gets the identity of the file
// that was asked (unknown when it cannot be told). False with *why (when not null).
bool mayWrite(const QString &path, FileIdentity *file, QString *why);

#endif // FS_OWNFILE_H
