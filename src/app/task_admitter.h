// Admission of paths to a task list away from the window's thread: cleaning, existence checks, folder
// walks and each row's texts run on a thread of their own, and the rows reach the UI thread in batches
// while the walk goes on, so that a folder of tens of thousands of files never stops the window.
//
// Requests are handled one after the other, in the order submitted, so rows arrive in the order a
// synchronous admission would give them. Duplicates are refused where the rows are appended (the model
// knows the list as it is then); a request only drops those it meets twice itself.
#pragma once

#include "app/task_list_model.h"
#include "base/task_list.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QTimer;

namespace chenglan {

class TaskAdmitter : public QObject {
    Q_OBJECT

public:
    // The texts of a new row for every column but the status, from the item path. Runs on the walk thread.
    using RowValues = std::function<QStringList(const std::string& item)>;

    TaskAdmitter(AdmissionWalk walk, RowValues row_values, QObject* parent = nullptr);
    ~TaskAdmitter() override; // cancels what is pending and waits for the walk thread

    // UI thread. Queues the paths behind every earlier request.
    void submit(std::vector<std::string> paths);
    // UI thread. Every queued and running request ends without giving another row; rows found but not
    // yet handed over are dropped.
    void cancel_all();
    // True from a submit until the last request has ended and its rows have been handed over.
    bool busy() const { return outstanding_ > 0; }

    // UI thread. The rows found since the last call, in the order found.
    std::vector<TaskRow> take_rows();

signals:
    // UI thread: rows are waiting to be taken.
    void rows_ready();
    // UI thread: the last pending request has ended; its rows were announced before.
    void idle();

private:
    struct Request {
        std::vector<std::string> paths;
        std::uint64_t generation = 0;
    };
    void run();                      // the walk thread
    void handle(const Request& req); // the walk thread
    void hand_over();                // UI thread
    void request_done();             // UI thread

    AdmissionWalk walk_;
    RowValues row_values_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_;  // guarded by mutex_
    std::vector<TaskRow> found_; // guarded by mutex_
    bool quit_ = false;          // guarded by mutex_
    // Raised by cancel_all and on destruction: requests of an older generation stop at once.
    std::atomic<std::uint64_t> generation_{0};
    std::thread thread_;

    int outstanding_ = 0; // UI thread: submitted requests not yet ended
    QTimer* hand_over_timer_;
};

} // namespace chenglan
