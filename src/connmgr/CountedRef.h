// A counted reference to an object the connection manager's registry owns
// (a TCP connection, a tunnel manager): the object is not destroyed while a
// call that found it still holds one. T has AddRef and ReleaseRef.
#pragma once

template <typename T>
class CountedRef {
public:
    CountedRef() = default;
    ~CountedRef() { reset(); }
    CountedRef(const CountedRef&) = delete;
    CountedRef& operator=(const CountedRef&) = delete;

    // Takes a new reference to object (under the registry's lock).
    void Attach(T* object) {
        if (object) object->AddRef();
        reset();
        m_object = object;
    }
    void reset() {
        T* object = m_object;
        m_object = nullptr;
        if (object) object->ReleaseRef();
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};
