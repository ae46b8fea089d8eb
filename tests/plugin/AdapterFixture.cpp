#include "tests/plugin/AdapterFixture.h"

#include <algorithm>
#include <thread>

namespace adapter_testing {

const char* const id = "Certis";

std::atomic<int> otherPlugEvents{0};
void CAP_CALLBACK otherPlug(const char*, int) {
    ++otherPlugEvents;
}

std::atomic<int> stoppedCaptureCalls{0};
void CAP_CALLBACK stoppedCaptureStatus(const char*, int) {
    ++stoppedCaptureCalls;
}
void CAP_CALLBACK stoppedCaptureImage(const char*, int, int, const unsigned char*, int, int) {
    ++stoppedCaptureCalls;
}

bool imageBufferIsClear() {
    const unsigned char* buffer = CertisAdapter::imageBufferAddress();
    return std::all_of(buffer, buffer + CERTIS_IMAGE_BYTES, [](unsigned char b) { return b == 0; });
}

bool answersOnAnotherThread(const std::function<void()>& call, const std::function<void()>& then,
                            unsigned timeoutMs) {
    std::atomic<bool> answered{false};
    std::thread caller([&] {
        call();
        answered = true;
    });
    const bool inTime = waitUntil([&] { return answered.load(); }, timeoutMs);
    then();
    caller.join();
    return inTime;
}

} // namespace adapter_testing
