// The simulator's persistent state: the companies' queues, the fetched marks
// and the next message number, in a SQLite file (WAL, one transaction per
// change). The file is held exclusively while a simulator uses it.
//
// Before and after each change the store makes sure the file at its path is
// still the one it holds open. One removed while the simulator runs (the
// open file keeps everything, and is the only copy left) is made again at
// the path with all it holds; one replaced by another file is left alone,
// what the store held is written beside it, and no change is taken any more:
// a change is acknowledged only once it is in the file at the path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvik::sim {

class StateStore {
public:
    // Opens (or creates) the file and takes it for this process. Throws
    // std::runtime_error naming the file when it cannot be used: not a
    // database, made by a newer simulator, or in use by another one.
    // warning hears of a file made again or refused (null: standard error).
    explicit StateStore(const std::string& path, std::function<void(const std::string&)> warning = nullptr);
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    struct Row {
        std::string recipient;
        int64_t number = 0;
        std::string type, format, sender, body, received;
        bool fetched = false;
    };
    // Every stored message, oldest number first.
    std::vector<Row> load();
    // The number the next message gets, as stored (0 when never stored).
    int64_t nextNumber();

    // Each of these is one transaction; it has committed, to the file at the
    // path, when they return, and throws std::runtime_error when it could
    // not (also every time once the file was replaced).
    void addMessage(const Row& row, int64_t nextNumber);
    void markFetched(int64_t number);
    void removeMessage(int64_t number);
    void clearMessages();

    const std::string& path() const { return path_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
};

}  // namespace tarvik::sim
