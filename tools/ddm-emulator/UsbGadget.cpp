/*
 * Emulates the dispenser as a USB device in a umockdev testbed: it adds a root hub and a device
 * record, replaces the device node with a FIFO, and answers the usbfs ioctls a host library
 * issues. An OUT bulk urb completes at once and its bytes go through outData to
 * Dispenser::onFrame; answers, dispenser events and frames whose delay has run out in the timer
 * thread wait in mReadyFrames until matchLocked pairs each with one pending IN urb. Each plug-in
 * starts a new generation with its own Node, and clients opened under an older generation get
 * ENODEV except when reaping urbs already completed. mMutex guards the USB state and mDeviceMutex
 * the Dispenser; where both are held at once, mDeviceMutex is taken first.
 */
#include "UsbGadget.h"

#include "Hex.h"

#include <umockdev.h>

#include <sys/ioctl.h> // before usbdevice_fs.h

#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ddmemu {

namespace {

constexpr const char* kSysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
constexpr const char* kHubPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
// Address of the bulk IN endpoint; submit treats a urb for any other endpoint as OUT.
constexpr uint8_t kEndpointIn = 0x81;

// Device descriptor and the whole configuration: one vendor-class interface with bulk OUT 0x01 and
// bulk IN 0x81 of 64-byte packets.
std::string descriptors(uint16_t vendor, uint16_t product, uint8_t deviceClass) {
    const Bytes bytes{0x12, 0x01, 0x00, 0x02, deviceClass, 0x00, 0x00, 0x40, static_cast<uint8_t>(vendor),
                      static_cast<uint8_t>(vendor >> 8), static_cast<uint8_t>(product),
                      static_cast<uint8_t>(product >> 8), 0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
                      // configuration
                      0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                      // interface 0, vendor class, two endpoints
                      0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,
                      // endpoints
                      0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00};
    // Device records carry descriptors as hex text after "H: descriptors=", so they are returned
    // encoded.
    return toHex(bytes);
}

// Accepts null, since a urb with no data stores a null buffer.
void unref(UMockdevIoctlData* data) {
    if (data)
        umockdev_ioctl_data_unref(data);
}

} // namespace

UsbGadget::UsbGadget(Dispenser& dispenser) : mDispenser(dispenser) {}

UsbGadget::~UsbGadget() {
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
    }
    mTimerWake.notify_all();
    if (mTimer.joinable())
        mTimer.join();
    if (mTestbed)
        umockdev_testbed_detach_ioctl(mTestbed, "/dev/bus/usb/001/002", nullptr);
    {
        std::lock_guard lock(mMutex);
        // The weak references are removed so a client finalised later does not call onClientGone
        // on a destroyed gadget.
        for (const auto& [client, generation] : mClients)
            g_object_weak_unref(G_OBJECT(client), &UsbGadget::onClientGone, this);
        mClients.clear();
    }
    mNodes.clear();
    if (mHandler)
        g_object_unref(mHandler);
    if (mTestbed)
        g_object_unref(mTestbed);
}

UsbGadget::Node::~Node() {
    // Releases the urb data of transfers never reaped, both queued IN urbs and completed ones,
    // then closes the FIFO.
    for (auto* queue : {&pendingIn, &completed})
        for (const Urb& urb : *queue) {
            unref(urb.urb);
            unref(urb.buffer);
        }
    if (fifo >= 0)
        close(fifo);
}

std::string UsbGadget::deviceRecord(bool hub) const {
    std::string record;
    if (hub) {
        // The "+ 4" drops the leading "/sys" from the path; the hub is device 1 and the dispenser
        // device 2 on bus 1, matching the node path the ioctl handler is attached to.
        record = std::string("P: ") + (kHubPath + 4) +
                 "\nN: bus/usb/001/001\nE: DEVNAME=/dev/bus/usb/001/001\nE: DEVTYPE=usb_device\n"
                 "E: DRIVER=usb\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=001\nE: MAJOR=189\nE: MINOR=0\n"
                 "A: idVendor=1d6b\\n\nA: idProduct=0002\\n\nA: busnum=1\\n\nA: devnum=1\\n\n"
                 "A: speed=480\\n\nA: bConfigurationValue=1\\n\nA: dev=189:0\nH: descriptors=" +
                 descriptors(0x1d6b, 0x0002, 0x09) + "\n";
    } else {
        record = std::string("P: ") + (kSysPath + 4) +
                 "\nN: bus/usb/001/002\nE: DEVNAME=/dev/bus/usb/001/002\nE: DEVTYPE=usb_device\n"
                 "E: DRIVER=usb\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=002\nE: MAJOR=189\nE: MINOR=1\n"
                 "E: PRODUCT=1f36/900/100\nE: ID_VENDOR_ID=1f36\nE: ID_MODEL_ID=0900\n"
                 "A: idVendor=1f36\\n\nA: idProduct=0900\\n\nA: bcdDevice=0100\\n\nA: busnum=1\\n\n"
                 "A: devnum=2\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n"
                 "A: manufacturer=ddm hopt+schuler\\n\nA: product=900 Parking Ticket Dispenser\\n\n"
                 "A: dev=189:1\nH: descriptors=" +
                 descriptors(0x1f36, 0x0900, 0x00) + "\n";
    }
    return record;
}

void UsbGadget::create() {
    mTestbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(mTestbed);
    // The root dir string belongs to the caller, so it is copied and then freed.
    mRoot = root;
    g_free(root);

    mHandler = umockdev_ioctl_base_new();
    // Every ioctl on the emulated node arrives through this signal, with this gadget as user data.
    g_signal_connect(mHandler, "handle-ioctl", G_CALLBACK(&UsbGadget::onIoctl), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(mTestbed, "/dev/bus/usb/001/002", mHandler, &error)) {
        const std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot attach the ioctl handler: " + text);
    }
    // The hub record is added before the device that sits below it.
    if (!umockdev_testbed_add_from_string(mTestbed, deviceRecord(true).c_str(), &error)) {
        const std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot add the root hub: " + text);
    }
    plug();
    // The timer thread starts last, once plug has made the node for mGeneration, which matchLocked
    // looks up with at().
    mTimer = std::thread([this] { timerLoop(); });
}

// Replaces the empty node umockdev made with a FIFO that this process holds open, kept full.
void UsbGadget::makeFifo() {
    const std::string path = mRoot + "/dev/" + nodeName;
    // The node umockdev created is removed first, since mkfifo fails on an existing path.
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0)
        throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
    // Opened behind the preload's back: through open() it would take the FIFO for the emulated device
    // and connect this process to its own ioctl handler.
    const int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // A small pipe bounds how much signal has to write to fill it and read to drain it.
    fcntl(fd, F_SETPIPE_SZ, 4096);
    auto node = std::make_unique<Node>();
    node->fifo = fd;
    // With nothing completed yet, signal fills the FIFO so the node does not poll as writable.
    signal(*node);
    // Each plug-in gets the next generation number; older nodes stay until onClientGone sees their
    // last client go.
    mNodes[++mGeneration] = std::move(node);
}

void UsbGadget::plug() {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(mTestbed, deviceRecord(false).c_str(), &error)) {
        const std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot add the device: " + text);
    }
    // mReceived is cleared so lenient-mode bytes from before this plug-in are never joined with
    // new ones.
    std::lock_guard lock(mMutex);
    makeFifo();
    mPlugged = true;
    mReceived.clear();
}

void UsbGadget::unplug() {
    {
        std::lock_guard lock(mMutex);
        // Unplugging twice does nothing; the claim, ready frames and delayed frames of the old
        // plug-in are dropped.
        if (!mPlugged)
            return;
        mPlugged = false;
        mClaimedBy = nullptr;
        mReadyFrames.clear();
        mDelayed.clear();
        // Transfers in flight end as they do when the cable is pulled.
        Node& node = *mNodes.at(mGeneration);
        while (!node.pendingIn.empty()) {
            Urb urb = node.pendingIn.front();
            node.pendingIn.pop_front();
            complete(node, urb, -ESHUTDOWN, {});
        }
        // With urbs now completed, signal drains the FIFO so a polling client wakes and reaps
        // them.
        signal(node);
    }
    // The uevent and removal run after the lock is released.
    umockdev_testbed_uevent(mTestbed, kSysPath, "remove");
    umockdev_testbed_remove_device(mTestbed, kSysPath);
}

void UsbGadget::replug() {
    {
        std::lock_guard lock(mMutex);
        // plug takes mMutex itself, so the lock is released before calling it.
        if (mPlugged)
            return;
    }
    plug();
}

int UsbGadget::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    // Returning TRUE tells umockdev the ioctl was handled; handle returns true on every path.
    return static_cast<UsbGadget*>(self)->handle(client) ? TRUE : FALSE;
}

// A program that ends or closes the device gives its interface back. umockdev does not signal that
// reliably; the end of its per-connection client object does.
void UsbGadget::onClientGone(void* self, GObject* object) {
    auto* gadget = static_cast<UsbGadget*>(self);
    // The object is only compared with stored pointers here, since it is being finalised.
    auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
    std::lock_guard lock(gadget->mMutex);
    if (gadget->mClaimedBy == client)
        gadget->mClaimedBy = nullptr;
    const auto it = gadget->mClients.find(client);
    if (it == gadget->mClients.end())
        return;
    const int generation = it->second;
    gadget->mClients.erase(it);
    // The current generation's node is kept for clients that open the device later.
    if (generation == gadget->mGeneration)
        return;
    for (const auto& [other, itsGeneration] : gadget->mClients)
        if (itsGeneration == generation)
            return;
    gadget->mNodes.erase(generation); // nobody holds that plug-in's node any more
}

UsbGadget::Node& UsbGadget::nodeOf(UMockdevIoctlClient* client, bool& alive) {
    // A client is bound on first sight to the current generation and watched through a weak ref,
    // so it keeps the node of the plug-in it opened under. Called with mMutex held.
    const auto [it, added] = mClients.try_emplace(client, mGeneration);
    if (added)
        g_object_weak_ref(G_OBJECT(client), &UsbGadget::onClientGone, this);
    auto node = mNodes.find(it->second);
    // A node that onClientGone already erased is recreated empty, so later calls find nothing to
    // reap.
    if (node == mNodes.end()) // its node was already dropped
        node = mNodes.emplace(it->second, std::make_unique<Node>()).first;
    // alive turns false once the device is unplugged or replugged after the client opened it.
    alive = mPlugged && it->second == mGeneration;
    return *node->second;
}

bool UsbGadget::handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    {
        std::lock_guard lock(mMutex);
        bool alive = false;
        nodeOf(client, alive);
        // A client of a gone plug-in may still reap urbs completed before the unplug
        // (REAP_AFTER_DISCONNECT is reported below); every other request fails with ENODEV.
        if (!alive && request != static_cast<unsigned long>(USBDEVFS_REAPURBNDELAY) &&
            request != static_cast<unsigned long>(USBDEVFS_REAPURB)) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return true;
        }
    }
    // The lock is released before dispatch; each branch takes it again as it needs.
    switch (request) {
    case static_cast<unsigned long>(USBDEVFS_SUBMITURB):
        submit(client);
        return true;
    case static_cast<unsigned long>(USBDEVFS_REAPURB):
        reap(client, true);
        return true;
    case static_cast<unsigned long>(USBDEVFS_REAPURBNDELAY):
        reap(client, false);
        return true;
    case static_cast<unsigned long>(USBDEVFS_DISCARDURB):
        discard(client);
        return true;
    case static_cast<unsigned long>(USBDEVFS_CLAIMINTERFACE): {
        std::lock_guard lock(mMutex);
        if (mClaimedBy && mClaimedBy != client) {
            umockdev_ioctl_client_complete(client, -1, EBUSY);
        } else {
            mClaimedBy = client;
            umockdev_ioctl_client_complete(client, 0, 0);
        }
        return true;
    }
    case static_cast<unsigned long>(USBDEVFS_RELEASEINTERFACE): {
        std::lock_guard lock(mMutex);
        if (mClaimedBy == client)
            mClaimedBy = nullptr;
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    case static_cast<unsigned long>(USBDEVFS_GETDRIVER):
    case static_cast<unsigned long>(USBDEVFS_IOCTL): // no kernel driver is bound
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return true;
    // These need no state here and simply succeed.
    case static_cast<unsigned long>(USBDEVFS_CLEAR_HALT):
    case static_cast<unsigned long>(USBDEVFS_RESETEP):
    case static_cast<unsigned long>(USBDEVFS_DISCONNECT_CLAIM):
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    case static_cast<unsigned long>(USBDEVFS_GET_CAPABILITIES): {
        UMockdevIoctlData* caps =
            umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(uint32_t), nullptr);
        if (caps) {
            const uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(caps->data, &value, sizeof value);
            unref(caps);
            umockdev_ioctl_client_complete(client, 0, 0);
        } else {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
        }
        return true;
    }
    default:
        // Any other request fails with ENOTTY.
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return true;
    }
}

void UsbGadget::submit(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!urbData) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    // The buffer is resolved through the pointer stored at the urb's buffer field, giving access
    // to the client's memory.
    UMockdevIoctlData* buffer =
        urb->buffer_length > 0 ? umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                             static_cast<gsize>(urb->buffer_length), nullptr)
                               : nullptr;
    // Only bulk urbs are accepted; a non-empty buffer that cannot be resolved fails the same way.
    if (urb->type != USBDEVFS_URB_TYPE_BULK || (urb->buffer_length > 0 && !buffer)) {
        unref(buffer);
        unref(urbData);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    // client_addr is the urb's address in the client, the key discard matches on.
    const Urb entry{urbData, buffer, urbData->client_addr};
    const Bytes bytes = buffer ? Bytes(buffer->data, buffer->data + urb->buffer_length) : Bytes{};
    {
        std::lock_guard lock(mMutex);
        bool alive = false;
        Node& node = nodeOf(client, alive);
        if (!alive) {
            unref(buffer);
            unref(urbData);
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        if (urb->endpoint == kEndpointIn) {
            node.pendingIn.push_back(entry);
            // matchLocked may complete this urb at once when a frame is already waiting.
            matchLocked();
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        complete(node, entry, 0, {});
        // complete set actual_length to 0 for empty data, so the full length of the OUT transfer
        // is written afterwards.
        urb->actual_length = urb->buffer_length;
        signal(node);
    }
    // The ioctl completes and the lock is dropped before outData runs, since outData takes both
    // locks itself.
    umockdev_ioctl_client_complete(client, 0, 0);
    outData(bytes);
}

// Fills the urb's status, length and data; it waits in the completed queue for the client's reap.
void UsbGadget::complete(Node& node, Urb urb, int status, const Bytes& data) {
    auto* u = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
    u->status = status;
    u->actual_length = static_cast<int>(data.size());
    // Data never exceeds the buffer: every caller passes empty data except matchLocked, which cuts
    // frames to buffer_length first.
    if (!data.empty() && urb.buffer)
        std::memcpy(urb.buffer->data, data.data(), data.size());
    node.completed.push_back(urb);
}

// Blocking and non-blocking reaps behave alike: with nothing completed the call fails at once with
// EAGAIN, or ENODEV for a client of a gone plug-in.
void UsbGadget::reap(UMockdevIoctlClient* client, bool) {
    std::unique_lock lock(mMutex);
    bool alive = false;
    Node& node = nodeOf(client, alive);
    if (node.completed.empty()) {
        umockdev_ioctl_client_complete(client, -1, alive ? EAGAIN : ENODEV);
        return;
    }
    Urb urb = node.completed.front();
    node.completed.pop_front();
    // If this was the last completed urb, signal refills the FIFO and the node stops polling as
    // writable.
    signal(node);
    lock.unlock();
    UMockdevIoctlData* out =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr);
    if (out) {
        // Writes the urb's pointer into the client's argument, so it gets back the urb it
        // submitted.
        umockdev_ioctl_data_set_ptr(out, 0, urb.urb);
        unref(out);
    }
    // The references taken in submit are released once the urb leaves the queues.
    unref(urb.buffer);
    unref(urb.urb);
    umockdev_ioctl_client_complete(client, out ? 0 : -1, out ? 0 : EFAULT);
}

void UsbGadget::discard(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned long address = 0;
    // The argument holds the urb's client address, as stored in Urb::address at submit.
    std::memcpy(&address, arg->data, sizeof address);
    std::lock_guard lock(mMutex);
    bool alive = false;
    Node& node = nodeOf(client, alive);
    for (auto it = node.pendingIn.begin(); it != node.pendingIn.end(); ++it) {
        if (it->address == address) {
            Urb urb = *it;
            node.pendingIn.erase(it);
            // Only a pending IN urb can be discarded; it completes with -ENOENT and still has to
            // be reaped. Anything else, OUT urbs included since they complete on submit, fails
            // with EINVAL.
            complete(node, urb, -ENOENT, {});
            signal(node);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// Bytes the host wrote in one OUT transfer: one frame for the dispenser, as on the device (in lenient
// mode, the frames found in the bytes joined across transfers); its answers go to the IN queue.
void UsbGadget::outData(const Bytes& bytes) {
    std::vector<Bytes> frames;
    bool lenient = false;
    {
        std::lock_guard device(mDeviceMutex);
        // The lenient flag is read under the device lock, which is released before mMutex is
        // taken.
        lenient = mDispenser.lenient();
    }
    {
        std::lock_guard lock(mMutex);
        if (!lenient) {
            // Strict mode drops any partial bytes left over from lenient mode.
            mReceived.clear();
            frames.push_back(bytes);
        } else {
            mReceived.insert(mReceived.end(), bytes.begin(), bytes.end());
        }
        while (lenient && mReceived.size() >= 4) {
            // Frame size is the big-endian length in bytes 2 and 3 plus five: 0x00 0x02 there
            // gives 7 bytes, so 6 received bytes wait for the next transfer.
            const std::size_t size = ((std::size_t{mReceived[2]} << 8) | mReceived[3]) + 5;
            if (mReceived.size() < size)
                break;
            frames.emplace_back(mReceived.begin(), mReceived.begin() + static_cast<std::ptrdiff_t>(size));
            mReceived.erase(mReceived.begin(), mReceived.begin() + static_cast<std::ptrdiff_t>(size));
        }
        for (const Bytes& frame : frames)
            mRecord.push_back({true, frame});
    }
    std::lock_guard device(mDeviceMutex);
    for (const Bytes& frame : frames)
        for (const auto& out : mDispenser.onFrame(frame))
            send(out.frame, out.delay);
    // Events the dispenser queued while answering go out after its answers.
    takeEvents();
}

void UsbGadget::send(const Bytes& frame, std::chrono::milliseconds delay) {
    std::lock_guard lock(mMutex);
    // Frames are dropped while unplugged; delayed ones go to the timer thread with their due time,
    // the rest queue for the next IN urb.
    if (!mPlugged)
        return;
    if (delay.count() > 0) {
        mDelayed.emplace_back(std::chrono::steady_clock::now() + delay, frame);
        mTimerWake.notify_all();
        return;
    }
    mReadyFrames.push_back(frame);
    matchLocked();
}

// Called with mDeviceMutex held.
void UsbGadget::takeEvents() {
    for (const Bytes& frame : mDispenser.takeEvents())
        send(frame, {});
}

// One frame per IN transfer, as the device sends them.
void UsbGadget::matchLocked() {
    // Called with mMutex held; only the current generation's node gets frames.
    Node& node = *mNodes.at(mGeneration);
    while (!mReadyFrames.empty() && !node.pendingIn.empty()) {
        Urb urb = node.pendingIn.front();
        node.pendingIn.pop_front();
        Bytes frame = std::move(mReadyFrames.front());
        mReadyFrames.pop_front();
        const auto* u = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
        // A frame longer than the host's buffer is cut to fit, and the cut frame is what is
        // recorded.
        if (frame.size() > static_cast<std::size_t>(u->buffer_length))
            frame.resize(static_cast<std::size_t>(u->buffer_length));
        mRecord.push_back({false, frame});
        complete(node, urb, 0, frame);
    }
    // signal runs even when nothing matched, so the FIFO keeps following the completed queue.
    signal(node);
}

// The node reads as writable (POLLOUT, what usbfs signals for a reapable urb) only while one waits.
void UsbGadget::signal(Node& node) {
    if (node.fifo < 0)
        return;
    char buffer[4096];
    // Draining the FIFO makes it writable; writing until the non-blocking write fails makes it not
    // writable.
    if (!node.completed.empty()) {
        while (read(node.fifo, buffer, sizeof buffer) > 0) {
        }
    } else {
        std::memset(buffer, 0, sizeof buffer);
        while (write(node.fifo, buffer, sizeof buffer) > 0) {
        }
    }
}

void UsbGadget::timerLoop() {
    // mMutex is held except while waiting.
    std::unique_lock lock(mMutex);
    while (!mStopping) {
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::hours(1);
        for (auto it = mDelayed.begin(); it != mDelayed.end();) {
            if (it->first <= now) {
                // Due frames go to mReadyFrames, or are dropped if the device was unplugged
                // meanwhile.
                if (mPlugged)
                    mReadyFrames.push_back(std::move(it->second));
                it = mDelayed.erase(it);
            } else {
                next = std::min(next, it->first);
                ++it;
            }
        }
        // matchLocked runs each round, so frames moved here reach IN urbs that are already
        // waiting.
        matchLocked();
        // The wait ends at the earliest remaining due time, at most an hour away, or sooner when
        // send or the destructor notifies.
        mTimerWake.wait_until(lock, next);
    }
}

std::vector<std::string> UsbGadget::control(const std::string& line) {
    // Commands up to here act on the USB side; every other line goes to the dispenser.
    const std::string command = line.substr(0, line.find(' '));
    if (command == "unplug") {
        unplug();
        return {};
    }
    if (command == "replug") {
        replug();
        return {};
    }
    if (command == "trigger") { // what "udevadm trigger" does to a device that is there
        bool plugged = false;
        {
            std::lock_guard lock(mMutex);
            plugged = mPlugged;
        }
        if (plugged)
            umockdev_testbed_uevent(mTestbed, kSysPath, "add");
        return {};
    }
    if (command == "dump") {
        std::lock_guard lock(mMutex);
        std::vector<std::string> lines;
        for (const Frame& frame : mRecord)
            lines.push_back((frame.toDevice ? "> " : "< ") + toHex(frame.bytes));
        return lines;
    }
    if (command == "clear") {
        std::lock_guard lock(mMutex);
        mRecord.clear();
        return {};
    }
    std::lock_guard device(mDeviceMutex);
    auto answer = mDispenser.control(line);
    if (command == "status") {
        std::lock_guard lock(mMutex);
        // Appends one line such as "usb plugged claimed no waiting-in 1 to-reap 0 clients 1 queued
        // 0", queued counting ready and delayed frames together.
        answer.push_back(std::string("usb ") + (mPlugged ? "plugged" : "unplugged") + " claimed " +
                         (mClaimedBy ? "yes" : "no") + " waiting-in " +
                         std::to_string(mNodes.at(mGeneration)->pendingIn.size()) + " to-reap " +
                         std::to_string(mNodes.at(mGeneration)->completed.size()) + " clients " +
                         std::to_string(mClients.size()) + " queued " +
                         std::to_string(mReadyFrames.size() + mDelayed.size()));
    }
    // Dispenser commands may queue events; they are sent while mDeviceMutex is still held, as
    // takeEvents requires.
    takeEvents();
    return answer;
}

} // namespace ddmemu
