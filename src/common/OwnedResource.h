// One move-only holder for every kind of system resource the library closes.
// Each kind names its empty value and its close call in a small traits type;
// NullEmptyTraits serves the kinds whose empty value is null.
// It needs only windows.h (not winsock2.h), so stand-in programs and tests
// that include windows.h first can use it too.
#pragma once

#include "common/WindowsLean.h"

template <typename Traits>
class OwnedResource {
public:
    using Value = typename Traits::Value;

    OwnedResource() = default;
    explicit OwnedResource(Value v) : m_value(v) {}
    OwnedResource(const OwnedResource&) = delete;
    OwnedResource& operator=(const OwnedResource&) = delete;
    OwnedResource(OwnedResource&& other) noexcept : m_value(other.release()) {}
    OwnedResource& operator=(OwnedResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~OwnedResource() { reset(); }

    static bool IsValid(Value v) { return Traits::IsValid(v); }

    Value get() const { return m_value; }
    bool valid() const { return Traits::IsValid(m_value); }
    explicit operator bool() const { return valid(); }

    // Closing must not clobber the error the caller is about to report.
    void reset(Value v = Traits::Empty()) {
        Value old = m_value;
        m_value = v;
        if (Traits::IsValid(old) && old != v) {
            DWORD saved = GetLastError();
            Traits::Close(old);
            SetLastError(saved);
        }
    }
    [[nodiscard]] Value release() {
        Value v = m_value;
        m_value = Traits::Empty();
        return v;
    }

private:
    Value m_value = Traits::Empty();
};

template <typename T, auto CloseFn>
struct NullEmptyTraits {
    using Value = T;
    static Value Empty() { return nullptr; }
    static bool IsValid(Value v) { return v != nullptr; }
    static void Close(Value v) { CloseFn(v); }
};
