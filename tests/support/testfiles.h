// Whole files for tests: what a file holds, and a file written with the folders it needs.
//
//   ASSERT_TRUE(writeFile(dir + "/Contents/MacOS/program", script, 0755));
//   EXPECT_EQ(contentOf(dir + "/Contents/MacOS/program"), script);
#ifndef TESTFILES_H
#define TESTFILES_H

#include <QByteArray>
#include <QString>

// The file's bytes; empty when it cannot be read.
QByteArray contentOf(const QString &path);

// Writes content as the whole file at path, making its folders first. A mode of 0 or more is given
// to the file whatever the umask; without one the file keeps the mode it was made with.
bool writeFile(const QString &path, const QByteArray &content, int mode = -1);

#endif // TESTFILES_H
