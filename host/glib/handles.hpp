#pragma once
// Owning handles for what GLib hands out: a reference to an object, a source attached to the main loop, an id such
// as a signal handler's.
// Letting go of the handle releases what it holds, so that nothing of GLib's is released by hand on any path.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace mireo::host::glib {

// Calls `release` on the pointer it is given: a deleter for std::unique_ptr made of a C library's release function.
template <auto release>
struct Releaser {
    template <class T>
    void operator()(T* p) const {
        release(p);
    }
};

// A pointer that `release` lets go of, e.g. Handle<SoupSession, g_object_unref>.
template <class T, auto release>
using Handle = std::unique_ptr<T, Releaser<release>>;

// One reference to a GObject.
template <class T>
using Owned = Handle<T, g_object_unref>;

// A new reference of ours to an object someone else holds.
template <class T>
Owned<T> add_ref(T* object) {
    return Owned<T>(static_cast<T*>(g_object_ref(object)));
}

// A source attached to the main loop (a timer, an idle call): removed from the loop when the handle is let go of,
// if it has not run out by itself before. Removing a source from inside its own callback is safe: what the
// callback holds is let go of once it returns.
class Source {
public:
    Source() = default;
    // Takes over the reference the caller holds of an attached source.
    explicit Source(GSource* source) : source_(source) {}
    Source(Source&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
    Source& operator=(Source&& other) noexcept {
        if (this != &other) {
            reset();
            source_ = std::exchange(other.source_, nullptr);
        }
        return *this;
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() { reset(); }

    void reset() {
        if (!source_) return;
        g_source_destroy(source_);  // a no-op for a source that has run out already
        g_source_unref(std::exchange(source_, nullptr));
    }
    // True while it holds a source that is still to run.
    bool pending() const { return source_ && !g_source_is_destroyed(source_); }

private:
    GSource* source_ = nullptr;
};

// An id that an owner hands out and takes back with `release(owner, id)`, taken back when the handle is let go of;
// the owner outlives the handle. A signal handler, a subscription on the bus.
template <class Owner, class Id, auto release>
class OwnedId {
public:
    OwnedId() = default;
    OwnedId(Owner owner, Id id) : owner_(owner), id_(id) {}
    OwnedId(OwnedId&& other) noexcept : owner_(std::exchange(other.owner_, Owner{})), id_(std::exchange(other.id_, 0)) {}
    OwnedId& operator=(OwnedId&& other) noexcept {
        if (this != &other) {
            reset();
            owner_ = std::exchange(other.owner_, Owner{});
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    OwnedId(const OwnedId&) = delete;
    OwnedId& operator=(const OwnedId&) = delete;
    ~OwnedId() { reset(); }

    void reset() {
        if (id_) release(owner_, std::exchange(id_, 0));
    }
    explicit operator bool() const { return id_ != 0; }

private:
    Owner owner_{};
    Id id_ = 0;
};

// A handler connected to a signal of an object.
using SignalHandler = OwnedId<gpointer, gulong, g_signal_handler_disconnect>;

}  // namespace mireo::host::glib
