// A user's cancel while several transfers run: siblings must end cancelled, not failed by the
// news that another transfer ended, so the root reports a cancel. A real failure still outranks it.
#include "tasktesthelpers.h"

#include <gtest/gtest.h>

namespace {

// Behaves like a transfer: a cancel ends it cancelled at once, the news that a sibling ended
// unsuccessfully makes it fail.
class TransferLike : public ManualTask {
public:
    using ManualTask::ManualTask;
    void cancel() override
    {
        ManualTask::cancel();
        if (m_TaskState == TASK_RUNNING)
            taskCanceled();
    }
    void handleOtherTaskCancelled(TaskSpecification *) override { taskFailed(); }
};

// root (one at a time) -> list (three at a time) -> three files (one at a time) -> a transfer each
struct Tree {
    TestComposite root{1, nullptr, 1.0};
    TestComposite *list = new TestComposite(3, &root, 1.0);
    QList<TransferLike *> transfers;
    Tree()
    {
        root.addSubtask(list);
        for (int i = 0; i < 3; ++i) {
            auto *file = new TestComposite(1, list, 1.0 / 3);
            list->addSubtask(file);
            auto *t = new TransferLike(file, 0.8);
            file->addSubtask(t);
            file->add(0.2); // the check that would follow the transfer
            transfers << t;
        }
    }
};

} // namespace

TEST(UserCancelTest, CancelDuringParallelTransfersEndsTheRootCanceled)
{
    Tree tree;
    SignalLog log(&tree.root);
    tree.root.execute();
    ASSERT_TRUE(waitUntil([&] {
        for (TransferLike *t : tree.transfers)
            if (t->m_TaskState != TASK_RUNNING)
                return false;
        return true;
    }));
    tree.root.cancel();
    ASSERT_TRUE(waitUntil([&] { return log.ends() > 0; }));
    drainEvents();
    for (TransferLike *t : tree.transfers)
        EXPECT_EQ(t->m_TaskState, TASK_CANCELED);
    EXPECT_EQ(tree.list->m_TaskState, TASK_CANCELED);
    EXPECT_EQ(tree.root.m_TaskState, TASK_CANCELED);
    EXPECT_EQ(log.ends(), 1);
}

TEST(UserCancelTest, WithoutACancelAFailedTransferStillFailsItsSiblings)
{
    Tree tree;
    tree.root.execute();
    ASSERT_TRUE(waitUntil([&] { return tree.transfers[2]->m_TaskState == TASK_RUNNING; }));
    tree.transfers[0]->taskFailed();
    ASSERT_TRUE(waitUntil([&] { return tree.root.m_TaskState != TASK_RUNNING; }));
    EXPECT_EQ(tree.transfers[1]->m_TaskState, TASK_FAILED);
    EXPECT_EQ(tree.transfers[2]->m_TaskState, TASK_FAILED);
    EXPECT_EQ(tree.root.m_TaskState, TASK_FAILED);
}
