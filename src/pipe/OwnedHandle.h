// The handle holder every owner of a Windows handle uses. It needs only
// windows.h, so stand-in programs outside the library can use it too.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// Holds one Windows handle and closes it when destroyed or replaced.
// Null and INVALID_HANDLE_VALUE both mean "nothing held".
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) : m_handle(h) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& other) noexcept : m_handle(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~OwnedHandle() { reset(); }

    static bool IsValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

    HANDLE get() const { return m_handle; }
    bool valid() const { return IsValid(m_handle); }
    explicit operator bool() const { return valid(); }

    // Closing must not clobber the error the caller is about to report.
    void reset(HANDLE h = nullptr) {
        HANDLE old = m_handle;
        m_handle = h;
        if (IsValid(old) && old != h) {
            DWORD saved = GetLastError();
            CloseHandle(old);
            SetLastError(saved);
        }
    }
    [[nodiscard]] HANDLE release() {
        HANDLE h = m_handle;
        m_handle = nullptr;
        return h;
    }

private:
    HANDLE m_handle = nullptr;
};
