/*
 * Decides whether a patched file failed in its patch step or in its digest check.
 */
#include "install/patchfailure.h"

bool PatchFailure::find(const ReplaceEntry &entry, const TaskSpecification *patch,
                        const TaskSpecification *check, PatchFailure *out)
{
    if (!entry.hasPatch())
        return false;
    Reason reason;
    // A failed patch step takes precedence over a failed check.
    if (patch && patch->m_TaskState == TASK_FAILED)
        reason = NOT_APPLIED;
    else if (check && check->m_TaskState == TASK_FAILED)
        reason = DIGEST_MISMATCH;
    else
        return false;
    out->entry = entry;
    out->reason = reason;
    return true;
}
