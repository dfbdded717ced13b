/*
 * Builds the updater's new copy in the session temp directory. For each replace entry with a
 * target, makeSubtasksAndStart creates an UpdaterFileTask holding a producer (patch, LZMA2 unpack
 * or zip unpack) and a SHA-512 check of its result. If either of these fails, the output is
 * deleted. Once all file tasks have ended, subtasksDone makes the new program executable, calls
 * the registered session record writer and copies the translation files. The writer is a
 * process-wide function pointer set through setSessionRecordWriter.
 */
#include "install/updateselfunziptaskspecification.h"

#include "install/filetaskspecification_patch.h"
#include "install/fileunpacktaskspecification_lzma2.h"
#include "install/fileunpacktaskspecification_zip.h"
#include "net/checksignaturetaskspecification.h"
#include "startup/configuration.h"
#include "startup/processtools.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Shared by every instance. It stays null until setSessionRecordWriter is called, and then
// subtasksDone only logs.
UpdateSelfUnzipTaskSpecification::SessionRecordWriter s_SessionRecordWriter = nullptr;

// One file of the copy: produced (unpacked or patched), then checked against its target digest,
// so that a program that is about to be started is never one the manifest did not describe.
class UpdaterFileTask : public ComposedTaskSpecification {
public:
    // The producer is reparented to this task, so it is deleted along with it.
    UpdaterFileTask(const ReplaceEntry &entry, TaskSpecification *producer, const QString &out,
                    QObject *parent, qreal weight)
        : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_Out(out), p_Producer(producer)
    {
        producer->setParent(this);
        addSubtask(producer);
        // Weighted 0.2 against the producer's 0.8. The true makes a digest mismatch fail this task
        // rather than only be reported.
        p_Check = new CheckSignatureTaskSpecification(out, entry.targetSha512, true, this, 0.2);
        addSubtask(p_Check);
    }
    void execute() override { startSubtasks(); }
    // Passes its entry, producer and check to PatchFailure::find; patchFailures collects these
    // results over all file tasks.
    bool patchFailure(PatchFailure *out) const
    {
        return PatchFailure::find(m_Entry, p_Producer, p_Check, out);
    }

protected:
    void subtasksDone() override
    {
        // Whatever was produced but did not match is not left where it could be started.
        if (subtasksResult() != TASK_FINISHED)
            qDebug() << "Remove" << m_Out << QFile::remove(m_Out);
        ComposedTaskSpecification::subtasksDone();
    }

private:
    ReplaceEntry m_Entry;
    QString m_Out;
    TaskSpecification *p_Producer;
    TaskSpecification *p_Check;
};

} // namespace

void UpdateSelfUnzipTaskSpecification::setSessionRecordWriter(SessionRecordWriter writer)
{
    s_SessionRecordWriter = writer;
}

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry> *replaces,
                                                                   Configuration *config, QObject *parent,
                                                                   qreal weight)
    : ComposedTaskSpecification(2, parent, weight), p_Replaces(replaces), p_Config(config)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = p_Config->m_TempDir;
    // Counting first gives each file task an equal share. With three entries that have targets,
    // each gets 1/3; entries without a target get none.
    int files = 0;
    for (const ReplaceEntry &e : qAsConst(*p_Replaces))
        if (e.hasTarget())
            ++files;
    // Shares of one: the step's progress stays within its weight.
    const qreal share = files ? 1.0 / files : 0.0;
    for (const ReplaceEntry &e : qAsConst(*p_Replaces)) {
        // A plain download already lies in the session directory under its final name.
        if (!e.hasTarget())
            continue;
        const QString relative = e.destinationPath();
        qDebug() << "Extracting updater file" << e.name << relative << e.hasPatch();
        // The output lies at the same relative path under the temp directory as the replaced file
        // does under the install directory.
        const QString out = tempDir + "/" + relative;
        const QString outDir = QFileInfo(out).absolutePath();
        if (!QFileInfo::exists(outDir))
            QDir().mkpath(outDir);
        TaskSpecification *producer;
        if (e.hasPatch()) {
            // The patch is applied to a copy of the installed file with an _old suffix, so the
            // installation is only read. Any copy left from an earlier run is removed first,
            // because QFile::copy does not overwrite.
            const QString old = tempDir + "/" + relative + "_old";
            QFile::remove(old);
            QFile::copy(p_Config->m_InstallDir + "/" + relative, old);
            emit message(QString("Patching %1").arg(relative));
            producer =
                new FileTaskSpecification_patch(nullptr, old, tempDir + "/" + e.patchName, out, nullptr, 0.8);
        } else if (QFileInfo(e.name).suffix() == "_lzma2_") {
            producer =
                new FileUnpackTaskSpecification_lzma2(nullptr, tempDir + "/" + e.name, out, nullptr, 0.8);
        } else {
            producer =
                new FileUnpackTaskSpecification_zip(nullptr, tempDir + "/" + e.name, out, nullptr, 0.8);
        }
        // Each file task weighs its share. A replace list with no targets adds no subtasks.
        addSubtask(new UpdaterFileTask(e, producer, out, this, share));
    }
    startSubtasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString tempDir = p_Config->m_TempDir;
    // The new program is expected under the fixed name update in the temp directory. If it is
    // absent, nothing is made executable and the remaining steps still run.
    const QString program = tempDir + "/update";
    const bool exists = QFile::exists(program);
    qDebug() << "chmod +x" << program << exists;
    // Executable for everyone, writable only by its owner.
    if (exists)
        ProcessTools::makeExecutable(program);
    if (s_SessionRecordWriter)
        s_SessionRecordWriter(tempDir);
    else
        qDebug() << "No session record writer: the copy gets no session record";
    // These steps run whatever the file tasks' results were; the base decides the step's outcome
    // afterwards.
    copyTranslations();
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    const QDir source(Configuration::updaterDir() + "/translations");
    const QString destination = p_Config->m_TempDir + "/translations";
    if (!QFileInfo::exists(destination))
        QDir().mkdir(destination);
    // Only update_*.qm files are taken. A file already present in the destination is kept as it
    // is.
    const QStringList files = source.entryList({"update_*.qm"}, QDir::Files, QDir::Unsorted);
    for (const QString &f : files) {
        const QString from = source.filePath(f);
        const QString to = destination + "/" + f;
        qDebug() << "Copying qm file" << from << to;
        if (!QFile::exists(to))
            QFile::copy(from, to);
    }
}

QList<PatchFailure> UpdateSelfUnzipTaskSpecification::patchFailures() const
{
    // Reads the current subtasks, so it only has something to report until reset deletes them.
    return PatchFailure::collect<UpdaterFileTask>(m_SubTasks);
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    // The subtasks are deleted so that the next execute builds them anew from the replace list.
    deleteSubtasks();
    TaskSpecification::reset();
}
