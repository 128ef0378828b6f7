// GMime plumbing shared inside the mail library: one-time initialisation and
// an owner for GObject references. Not for use outside src/mail/.
#pragma once

#include <gmime/gmime.h>
#include <mutex>

namespace velmaro {

// GMime must be initialised once before any use, from whichever thread first
// needs it.
inline void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <typename T> struct GObjectRef {
    T* p = nullptr;
    explicit GObjectRef(T* object = nullptr) : p(object) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (p) g_object_unref(p);
    }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

} // namespace velmaro
