#pragma once

#include "Dispenser.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct _GObject GObject;

namespace ddmemu {

// The dispenser as a USB device in a umockdev test bed: 1f36:0900 with one bulk OUT and one bulk IN
// endpoint, answered through usbfs ioctls. Every ioctl is completed at once (they all travel over one
// socket, a blocking one would stall the client's other threads); IN transfers wait in a queue until
// the dispenser has a frame for them. The node is a FIFO kept full while nothing can be reaped, so
// that a client waiting in poll() sleeps instead of spinning.
class UsbGadget {
public:
    struct Frame {
        bool toDevice = false;
        Bytes bytes;
    };

    explicit UsbGadget(Dispenser& dispenser);
    ~UsbGadget();
    UsbGadget(const UsbGadget&) = delete;
    UsbGadget& operator=(const UsbGadget&) = delete;

    // Creates the test bed (under $TMPDIR) and plugs the device in. Throws std::runtime_error.
    void create();
    std::string rootDir() const { return mRoot; }
    static constexpr const char* nodeName = "bus/usb/001/002";

    // One control line; the USB-side commands are handled here, the rest by the dispenser.
    std::vector<std::string> control(const std::string& line);

private:
    struct Urb {
        UMockdevIoctlData* urb = nullptr;    // the client's usbdevfs_urb
        UMockdevIoctlData* buffer = nullptr; // its data buffer
        unsigned long address = 0;           // the client's address of the urb
    };
    // One plug-in of the device: its node and the transfers of the clients that opened it. A client
    // of an earlier plug-in only gets its last transfers back, then ENODEV, as from a pulled device.
    struct Node {
        int fifo = -1;
        std::deque<Urb> pendingIn;
        std::deque<Urb> completed;
        ~Node();
    };

    static int onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void onClientGone(void* self, GObject* client);
    bool handle(UMockdevIoctlClient* client);
    void submit(UMockdevIoctlClient* client);
    void reap(UMockdevIoctlClient* client, bool wait);
    void discard(UMockdevIoctlClient* client);
    void outData(const Bytes& bytes);
    void send(const Bytes& frame, std::chrono::milliseconds delay);
    void takeEvents();
    static void complete(Node& node, Urb urb, int status, const Bytes& data);
    Node& nodeOf(UMockdevIoctlClient* client, bool& alive);
    void matchLocked();
    static void signal(Node& node);
    void timerLoop();
    void plug();
    void unplug();
    void replug();
    std::string deviceRecord(bool hub) const;
    void makeFifo();

    Dispenser& mDispenser;
    UMockdevTestbed* mTestbed = nullptr;
    UMockdevIoctlBase* mHandler = nullptr;
    std::string mRoot;

    std::mutex mDeviceMutex; // the dispenser; taken before mMutex
    std::mutex mMutex;       // transfers, FIFO, record
    std::condition_variable mTimerWake;
    bool mPlugged = false;
    bool mStopping = false;
    UMockdevIoctlClient* mClaimedBy = nullptr;
    Bytes mReceived;
    int mGeneration = 0;
    std::map<int, std::unique_ptr<Node>> mNodes;  // by generation
    std::map<UMockdevIoctlClient*, int> mClients; // the generation each client opened
    std::deque<Bytes> mReadyFrames;
    std::vector<std::pair<std::chrono::steady_clock::time_point, Bytes>> mDelayed;
    std::vector<Frame> mRecord;
    std::thread mTimer;
};

} // namespace ddmemu
