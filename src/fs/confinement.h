// Every path the updater writes or deletes comes from the product ini or from links already on
// disk; both are checked here against the folder the path must stay in.
#ifndef FS_CONFINEMENT_H
#define FS_CONFINEMENT_H

#include <QString>

namespace PathConfinement {

// A name the product ini may use for a file: relative, and with no empty, "." or ".."
// component, so that it cannot climb out of the folder it is joined to.
bool isSafeRelativePath(const QString &path);

// Where an access to path ends up once every symbolic link on the way is followed, the last
// component's own link too when followLast is set or path ends in a slash (the kernel follows
// it then, whatever the call). A component that does not exist is taken as it stands. Empty
// when the links go round in a loop or a link's target cannot be read back byte for byte.
QString resolvedLocation(const QString &path, bool followLast);

// Whether path, with its links followed as above, lies inside root or is root itself.
bool staysInside(const QString &root, const QString &path, bool followLast);

// The folder that holds the folder of path: for a file in Contents/SharedSupport, the bundle's
// Contents folder, which the bundle's own links may lead into.
QString contentsFolderOf(const QString &path);

// The text that reports a path refused by staysInside.
QString outsideText(const QString &path, const QString &root);

} // namespace PathConfinement

#endif // FS_CONFINEMENT_H
