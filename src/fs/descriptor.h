// A file descriptor that closes itself, so that no early return leaks one.
#ifndef FS_DESCRIPTOR_H
#define FS_DESCRIPTOR_H

class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd)
        : m_fd(fd)
    { }
    ~Descriptor() { reset(); }
    Descriptor(Descriptor &&other) noexcept
        : m_fd(other.release())
    { }
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // Hands the descriptor over: it is no longer closed here.
    int release();
    // Closes now, leaving errno as it was: for a descriptor whose close says nothing new.
    void reset(int fd = -1);
    // Closes now and says whether the system took every byte (some file systems report a full
    // disk only here); an interrupted close counts as done. False with errno set.
    bool close();

private:
    int m_fd = -1;
};

#endif // FS_DESCRIPTOR_H
