// A patched file of the replace list that did not become the file the product ini describes:
// the patch did not apply, or its result has another digest. The full download of the same file
// can still be used instead.
#pragma once

#include "net/downloadreplacelists.h"
#include "tasks/taskspecification.h"

#include <QList>
#include <QString>

struct PatchFailure {
    enum Reason { NOT_APPLIED, DIGEST_MISMATCH };

    ReplaceEntry entry;
    Reason reason = NOT_APPLIED;

    // The patch as it is remembered for the rest of the session: its path on the server.
    QString id() const { return entry.section + "/" + entry.patchName; }

    // Whether the file of `entry` failed in its patch step or in the digest check after it
    // (a cancel or a failure of any other step is not the patch's fault); fills `out` when so.
    static bool find(const ReplaceEntry &entry, const TaskSpecification *patch,
                     const TaskSpecification *check, PatchFailure *out);

    // The failures of the file tasks of type FileTask (each with patchFailure()) among `tasks`.
    template <typename FileTask> static QList<PatchFailure> collect(const QList<TaskSpecification *> &tasks)
    {
        QList<PatchFailure> failures;
        for (const TaskSpecification *t : tasks) {
            PatchFailure f;
            const auto *file = dynamic_cast<const FileTask *>(t);
            if (file && file->patchFailure(&f))
                failures << f;
        }
        return failures;
    }
};
