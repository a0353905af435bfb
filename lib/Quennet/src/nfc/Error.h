#pragma once

#include <string>

namespace NFC {

// The last failure of a reader operation; true when its code is above 0.
class Error {
public:
    Error() = default;
    Error(std::string operation, int code, std::string message)
        : mOperation(std::move(operation)), mCode(code), mMessage(std::move(message)) {}

    const std::string& operation() const { return mOperation; }
    int code() const { return mCode; }
    const std::string& what() const { return mMessage; }
    explicit operator bool() const { return mCode > 0; }

private:
    std::string mOperation;
    int mCode = 0;
    std::string mMessage;
};

} // namespace NFC
