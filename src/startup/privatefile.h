// Files of ours in shared places (the system temporary directory): never through a symbolic link,
// never a FIFO or device, never another user's file or a second name of one.
#pragma once

#include <QByteArray>
#include <QString>

namespace privatefile {

// True when the open descriptor is a plain file owned by this user with no other names.
bool isOwnPlainFile(int fd);

// Replaces the file's content (created with mode 0600 when missing). Fails, without touching
// anything, when the name is a link, a FIFO or another user's file.
bool write(const QString &path, const QByteArray &data);

// Reads at most maxSize bytes of a plain file of this user reached without a link; false (and an
// empty result) for anything else, and for a file larger than maxSize.
bool read(const QString &path, qint64 maxSize, QByteArray *data);

} // namespace privatefile
