#pragma once

#include <mutex>

// The mutual-exclusion lock of the Wexo classes. Not recursive: a thread unlocks it before locking it again.
class WexoLock {
public:
    WexoLock() = default;
    WexoLock(const WexoLock&) = delete;
    WexoLock& operator=(const WexoLock&) = delete;
    ~WexoLock() = default;

    bool Lock() {
        mMutex.lock();
        return true;
    }
    bool Unlock() {
        mMutex.unlock();
        return true;
    }

    // So that std::lock_guard and std::unique_lock can hold it.
    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }

private:
    std::mutex mMutex;
};

// Holds a WexoLock for one scope, so that every return path releases it.
class WexoAutoLock {
public:
    explicit WexoAutoLock(WexoLock& lock) : mLock(lock) { mLock.Lock(); }
    ~WexoAutoLock() { mLock.Unlock(); }
    WexoAutoLock(const WexoAutoLock&) = delete;
    WexoAutoLock& operator=(const WexoAutoLock&) = delete;

private:
    WexoLock& mLock;
};
