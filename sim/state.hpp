// The simulator's persistent state: the companies' queues, the fetched marks
// and the next message number, in a SQLite file (WAL, one transaction per
// change). The file is held exclusively while a simulator uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvik::sim {

class StateStore {
public:
    // Opens (or creates) the file and takes it for this process. Throws
    // std::runtime_error naming the file when it cannot be used: not a
    // database, made by a newer simulator, or in use by another one.
    explicit StateStore(const std::string& path);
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

    // Each of these is one transaction; it has committed when they return,
    // and throws std::runtime_error when it could not.
    void addMessage(const Row& row, int64_t nextNumber);
    void markFetched(int64_t number);
    void clearMessages();

    const std::string& path() const { return path_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
};

}  // namespace tarvik::sim
