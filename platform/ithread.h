// Threads of the class library the system was written against.
//
// IThreadFn is a function object that a thread runs; it is reference counted
// and destroys itself when its last reference goes. The count starts at one,
// held by whoever created it; IReference adopts that count when built from a
// plain pointer and adds to it when copied. The count is atomic, so a thread
// and its creator may drop their references at the same time.
//
// IThread starts a detached thread that holds its own reference to the
// function object and runs its run(). Destroying the IThread object does not
// wait for the thread or stop it. An exception that leaves run() ends only
// that thread: an IException is logged through the exception framework, any
// other exception is dropped.
#ifndef SEQIO_PLATFORM_ITHREAD_H
#define SEQIO_PLATFORM_ITHREAD_H

#include <atomic>

class IRefCounted {
public:
    IRefCounted(const IRefCounted&) = delete;
    IRefCounted& operator=(const IRefCounted&) = delete;

    void addRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Deletes the object when this was the last reference.
    void removeRef() noexcept;
    unsigned long useCount() const noexcept { return refs_.load(std::memory_order_acquire); }

protected:
    IRefCounted() noexcept = default;  // the creator holds the first reference
    virtual ~IRefCounted() = default;

private:
    std::atomic<unsigned long> refs_{1};
};

template <class T>
class IReference {
public:
    IReference() noexcept = default;
    // Takes over the reference the caller holds; adds none.
    explicit IReference(T* p) noexcept : p_(p) {}
    IReference(const IReference& r) noexcept : p_(r.p_) {
        if (p_) p_->addRef();
    }
    template <class U>
    IReference(const IReference<U>& r) noexcept : p_(r.get()) {
        if (p_) p_->addRef();
    }
    IReference& operator=(const IReference& r) noexcept {
        T* const p = r.p_;  // r may be this very reference
        if (p) p->addRef();
        release();
        p_ = p;
        return *this;
    }
    ~IReference() { release(); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Drops this reference now.
    void release() noexcept {
        if (p_) p_->removeRef();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

class IThreadFn : public IRefCounted {
public:
    virtual void run() = 0;

protected:
    IThreadFn() noexcept = default;
    ~IThreadFn() override = default;
};

class IThread {
public:
    // The GUI set-up of the original platform; there is none here.
    static bool defaultAutoInitGUI() noexcept { return false; }

    // Starts a thread running fn->run(). Throws IOutOfSystemResource when the
    // system cannot start another thread; fn is then left as it was.
    explicit IThread(const IReference<IThreadFn>& fn, bool autoInitGUI = defaultAutoInitGUI());
    ~IThread() = default;

    IThread(const IThread&) = delete;
    IThread& operator=(const IThread&) = delete;
};

#endif
