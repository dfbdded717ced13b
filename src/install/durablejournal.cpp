#include "install/durablejournal.h"

#include "install/installpath.h"
#include "install/slowfileopfunc.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const DurableJournal::kFolderName = ".talvenor_rollback";
void (*DurableJournal::s_CrashPointHook)(const char *) = nullptr;

namespace {

const char kJournalName[] = "journal";
const QByteArray kHeader = "TL3 rollback journal 1\n";
// The file is filled with zeros ahead of the entries: writing an entry then changes no file size,
// and making it durable costs one data write rather than a metadata commit as well.
const qint64 kChunk = 256 * 1024;

QByteArray encodeName(const QString &path)
{
    return QFile::encodeName(path);
}

bool lexists(const QString &path, struct stat *st = nullptr)
{
    struct stat local;
    return ::lstat(encodeName(path).constData(), st ? st : &local) == 0;
}

bool syncDirectory(const QString &dir)
{
    const int fd = ::open(encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool writeAll(int fd, const char *data, qint64 size, qint64 offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(size), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

// Removes `temporary` and anything in its directory whose name starts with its name: a writer
// below it may have made its own temporary beside it.
void removeTemporaries(const QString &temporary)
{
    const QFileInfo info(temporary);
    const QString prefix = info.fileName();
    if (prefix.isEmpty())
        return;
    const QDir dir(info.path());
    for (const QString &name : dir.entryList({prefix + "*"}, QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.startsWith(prefix))
            ::unlink(encodeName(dir.filePath(name)).constData());
    }
}

} // namespace

DurableJournal::DurableJournal(const QString &installRoot, bool durable)
    : m_Root(installRoot), m_Folder(installRoot + "/" + kFolderName), m_Durable(durable)
{
}

DurableJournal::~DurableJournal()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

bool DurableJournal::open()
{
    if (!QDir(m_Root).mkdir(kFolderName))
        return false;
    if (!m_Durable)
        return true;
    const QString path = m_Folder + "/" + kJournalName;
    m_Fd = ::open(encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_Fd < 0)
        return false;
    const QByteArray zeros(int(kChunk), '\0');
    if (!writeAll(m_Fd, kHeader.constData(), kHeader.size(), 0) ||
        !writeAll(m_Fd, zeros.constData(), kChunk - kHeader.size(), kHeader.size()) || ::fsync(m_Fd) != 0 ||
        !syncDirectory(m_Folder) || !syncDirectory(m_Root))
        return false;
    m_Offset = kHeader.size();
    m_Allocated = kChunk;
    return true;
}

QString DurableJournal::asideNameFor(const QString &original)
{
    // The name tells where the original belongs ("=" and its path, percent-encoded), so that a
    // recovery can put it back even without its journal entry; a path too long for a file name
    // gets a number ("#" and a count) and an entry that is waited for.
    const QString relativePath = InstallPath::relativeTo(m_Root, original);
    const QString named = "=" + QString::fromLatin1(relativePath.toUtf8().toPercentEncoding());
    if (!relativePath.isEmpty() && named.size() <= kLongestAsideName)
        return m_Folder + "/" + named;
    return m_Folder + "/#" + QString::number(m_NextAside++);
}

QByteArray DurableJournal::relative(const QString &path) const
{
    return InstallPath::relativeTo(m_Root, path).toUtf8().toPercentEncoding("/");
}

bool DurableJournal::writeLine(const QByteArray &line, bool sync)
{
    if (m_Fd < 0)
        return false;
    if (m_Offset + line.size() > m_Allocated) {
        const QByteArray zeros(int(kChunk), '\0');
        if (!writeAll(m_Fd, zeros.constData(), kChunk, m_Allocated))
            return false;
        m_Allocated += kChunk;
        if (m_Offset + line.size() > m_Allocated)
            return false;
    }
    if (!writeAll(m_Fd, line.constData(), line.size(), m_Offset) || (sync && ::fdatasync(m_Fd) != 0))
        return false;
    m_Offset += line.size();
    crashPoint("journal-written");
    return true;
}

bool DurableJournal::record(RollbackData &entry, const QString &temporary)
{
    if (!m_Durable)
        return true;
    QByteArray line;
    switch (entry.op) {
    case RollbackData::DIR_CREATE:
        line = "D";
        break;
    case RollbackData::FILE_RENAME:
        line = "M";
        break;
    case RollbackData::FILE_CREATE:
        line = "C";
        break;
    default:
        return false;
    }
    // Only what lies inside the installation is journaled; anything else is refused.
    const QString first = entry.op == RollbackData::FILE_RENAME ? entry.originalPath : entry.path;
    const QString second = entry.op == RollbackData::FILE_RENAME ? entry.path : temporary;
    const QByteArray firstRel = relative(first);
    const QByteArray secondRel = second.isEmpty() ? QByteArray() : relative(second);
    if (firstRel.isEmpty() || (!second.isEmpty() && secondRel.isEmpty()))
        return false;
    line += " " + QByteArray::number(m_NextSeq) + " " + firstRel;
    if (!secondRel.isEmpty())
        line += " " + secondRel;
    // A file written where an original was moved aside needs no wait: should its entry be lost
    // with the power, undoing the move puts the original back over it, and its temporary name is
    // known from the original's.
    // Likewise for an original moved aside under a name that says where it belongs.
    const bool replacing = entry.op == RollbackData::FILE_CREATE && m_MovedAside.contains(entry.path);
    const bool selfDescribing =
        entry.op == RollbackData::FILE_RENAME && QFileInfo(entry.path).fileName().startsWith('=');
    if (!writeLine(line + "\n", !replacing && !selfDescribing))
        return false;
    entry.seq = m_NextSeq++;
    if (entry.op == RollbackData::FILE_RENAME) {
        m_Asides << entry.path;
        m_MovedAside.insert(entry.originalPath);
    } else if (entry.op == RollbackData::FILE_CREATE)
        m_WrittenDirs.insert(QFileInfo(entry.path).path());
    return true;
}

void DurableJournal::markUndone(int seq)
{
    if (seq < 0 || m_Undone.contains(seq))
        return;
    m_Undone.insert(seq);
    if (m_Durable && !writeLine("U " + QByteArray::number(seq) + "\n"))
        qDebug() << "DurableJournal: could not note the undo of" << seq;
}

bool DurableJournal::commit()
{
    if (m_Durable) {
        // What was renamed into place must be on disk before the originals go.
        for (const QString &dir : qAsConst(m_WrittenDirs))
            syncDirectory(dir);
        if (!writeLine("K 0\n"))
            return false;
        crashPoint("committed");
    }
    for (const QString &aside : qAsConst(m_Asides))
        ::unlink(encodeName(aside).constData());
    if (m_Fd >= 0) {
        ::close(m_Fd);
        m_Fd = -1;
    }
    return removeFolder(m_Folder, true);
}

bool DurableJournal::discard(QObject *target)
{
    if (m_Fd >= 0) {
        ::close(m_Fd);
        m_Fd = -1;
    }
    if (m_Durable)
        return restore(m_Root, target, false);
    // Nothing on disk to play back: the folder goes only when no original is left in it.
    return QDir(m_Root).rmdir(kFolderName);
}

QList<DurableJournal::Line> DurableJournal::readLines(const QByteArray &content, const QString &root,
                                                      qint64 *end)
{
    *end = -1;
    QList<Line> lines;
    if (!content.startsWith(kHeader))
        return lines;
    QByteArray body = content.mid(kHeader.size());
    const int zeros = body.indexOf('\0');
    if (zeros >= 0)
        body.truncate(zeros);
    // A last line without its newline was cut by the crash: the change it announces never began.
    const int lastNewline = body.lastIndexOf('\n');
    body.truncate(lastNewline + 1);
    *end = kHeader.size() + body.size();
    for (const QByteArray &text : body.split('\n')) {
        const QList<QByteArray> fields = text.split(' ');
        if (fields.size() < 2 || fields.at(0).size() != 1)
            continue;
        Line line;
        line.op = fields.at(0).at(0);
        bool ok = false;
        line.seq = fields.at(1).toInt(&ok);
        if (!ok)
            continue;
        // Paths stay inside the installation once their links are resolved, whatever the file says.
        if (fields.size() > 2 &&
            !InstallPath::resolveInside(
                root, QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(2))), &line.path))
            continue;
        if (fields.size() > 3 &&
            !InstallPath::resolveInside(
                root, QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(3))), &line.other))
            continue;
        const bool wellFormed = (line.op == 'U' || line.op == 'K') ? fields.size() == 2
                                : line.op == 'D'                   ? fields.size() == 3
                                : line.op == 'M' || line.op == 'C' ? fields.size() == 4
                                                                   : false;
        if (line.op == 'M' && !line.other.startsWith(root + "/" + kFolderName + "/"))
            continue;
        if (wellFormed)
            lines << line;
    }
    return lines;
}

bool DurableJournal::undo(const QString &root, const Line &line, QObject *target)
{
    Q_UNUSED(root);
    struct stat st;
    switch (line.op) {
    case 'D':
        // Only an empty directory goes: anything that arrived since is left alone.
        if (::rmdir(encodeName(line.path).constData()) != 0 && errno != ENOENT)
            RollbackData::message(target, QString("warning: rollback create dir %1 failed").arg(line.path));
        return true;
    case 'C':
        removeTemporaries(line.other);
        if (lexists(line.path, &st) && !S_ISDIR(st.st_mode) &&
            ::unlink(encodeName(line.path).constData()) != 0)
            RollbackData::message(target, QString("warning: rollback create file %1 failed").arg(line.path));
        return true;
    case 'M':
        removeTemporaries(SlowFileOpFunc::temporaryName(line.path));
        // Without the original beside it the rename never happened, or was undone already.
        if (!lexists(line.other))
            return true;
        if ((lexists(line.path, &st) && S_ISDIR(st.st_mode)) ||
            ::rename(encodeName(line.other).constData(), encodeName(line.path).constData()) != 0) {
            RollbackData::message(
                target, QString("warning: rollback rename %1 to %2 failed").arg(line.path, line.other));
            return false;
        }
        return true;
    default:
        return true;
    }
}

bool DurableJournal::restoreLeftovers(const QString &root, QObject *target)
{
    const QString folder = root + "/" + kFolderName;
    bool originalsBack = true;
    for (const QString &name : QDir(folder).entryList({"=*"}, QDir::AllEntries | QDir::NoDotAndDotDot |
                                                                  QDir::Hidden | QDir::System)) {
        Line line;
        line.op = 'M';
        line.seq = -1;
        line.other = folder + "/" + name;
        if (!InstallPath::resolveInside(
                root, QString::fromUtf8(QByteArray::fromPercentEncoding(name.mid(1).toLatin1())),
                &line.path) ||
            !undo(root, line, target))
            originalsBack = false;
    }
    return originalsBack;
}

bool DurableJournal::playBack(const QString &root, const QList<Line> &lines, QObject *target,
                              DurableJournal *marks)
{
    QSet<int> undone;
    for (const Line &line : lines)
        if (line.op == 'U')
            undone.insert(line.seq);
    bool originalsBack = true;
    for (int i = lines.size() - 1; i >= 0; --i) {
        const Line &line = lines.at(i);
        // Putting an original back is safe to repeat (it is gone once back), and is repeated
        // after an attempt that failed; removing a written file is not, once the original is back.
        if (line.op == 'U' || line.op == 'K' || (line.op != 'M' && undone.contains(line.seq)))
            continue;
        if (!undo(root, line, target))
            originalsBack = false;
        // A recovery cut short by another crash must not remove a file again once the original
        // is back under its name.
        if (marks)
            marks->markUndone(line.seq);
        crashPoint("undone");
    }
    return originalsBack;
}

bool DurableJournal::removeFolder(const QString &folder, bool dropOriginals)
{
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (name == kJournalName)
            continue;
        // Anything still here after a rollback is an original that did not go back: it stays,
        // and so does the journal that names it.
        if (!dropOriginals)
            return false;
        ::unlink(encodeName(folder + "/" + name).constData());
    }
    // The journal goes last: a folder without it holds nothing that still matters.
    ::unlink(encodeName(folder + "/" + kJournalName).constData());
    return ::rmdir(encodeName(folder).constData()) == 0 || errno == ENOENT;
}

bool DurableJournal::recover(const QString &installRoot, QObject *target)
{
    return restore(installRoot, target, true);
}

bool DurableJournal::recoverInstallation(const QString &installDir, QObject *target, QString *failure)
{
    const QString root = InstallPath::canonicalRoot(installDir);
    if (root.isEmpty() || recover(root, target))
        return true;
    *failure = QString("Could not restore the installation after an interrupted update; the original files are "
                       "kept in %1")
                   .arg(root + "/" + kFolderName);
    return false;
}

bool DurableJournal::restore(const QString &installRoot, QObject *target, bool interrupted)
{
    const QString folder = installRoot + "/" + kFolderName;
    struct stat st;
    if (!lexists(folder, &st))
        return true;
    if (!S_ISDIR(st.st_mode))
        return false;
    QFile file(folder + "/" + kJournalName);
    if (!file.exists()) {
        // Made but never journaled, or emptied by a commit: only an empty folder is removed.
        return ::rmdir(encodeName(folder).constData()) == 0;
    }
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = file.readAll();
    file.close();
    qint64 end;
    const QList<Line> lines = readLines(content, installRoot, &end);
    bool committed = false;
    for (const Line &line : lines)
        committed = committed || line.op == 'K';
    qDebug() << "DurableJournal: recovering" << folder << "committed" << committed << "entries"
             << lines.size();
    if (committed) {
        if (interrupted)
            RollbackData::message(target, "Completing an interrupted update");
        // The new files are all in place; only the originals are left to drop.
        return removeFolder(folder, true);
    }
    if (interrupted)
        RollbackData::message(target, "Restoring the installation after an interrupted update");
    // The undos are noted in the journal as they are done, after its last whole entry.
    DurableJournal marks(installRoot);
    if (end >= 0) {
        marks.m_Fd = ::open(encodeName(file.fileName()).constData(), O_WRONLY | O_CLOEXEC);
        marks.m_Offset = end;
        marks.m_Allocated = content.size();
    }
    const bool playedBack = playBack(installRoot, lines, target, marks.m_Fd >= 0 ? &marks : nullptr);
    // An original whose entry did not reach the disk (the power went) is found by its name.
    if (!restoreLeftovers(installRoot, target) || !playedBack)
        return false;
    crashPoint("recovered");
    return removeFolder(folder, false);
}
