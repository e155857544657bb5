/*
 * Keeps the installed message routes under one lock and tries them in turn for each message.
 */
#include "platform/message_box.h"

#include <cstdio>
#include <mutex>

#include "platform/utf8.h"

namespace FilterSpace {

namespace {
std::mutex routeMutex;
MessageHandler handler = nullptr;
void* handlerContext = nullptr;
MessagePresenter presenter = nullptr;
}  // namespace

void SetMessageHandler(MessageHandler h, void* context) {
    std::lock_guard lock(routeMutex);
    handler = h;
    handlerContext = context;
}

void SetMessagePresenter(MessagePresenter p) {
    std::lock_guard lock(routeMutex);
    presenter = p;
}

void ShowMessage(const std::u16string& text) {
    MessageHandler h;
    void* context;
    MessagePresenter p;
    {
        // The routes are copied and the lock dropped before any is called, so a handler may itself
        // install another without deadlock and a slow modal box blocks no other thread. Handler
        // and context are read together, so they always match.
        std::lock_guard lock(routeMutex);
        h = handler;
        context = handlerContext;
        p = presenter;
    }
    if (h != nullptr) {
        h(text.c_str(), context);
        return;
    }
    if (p != nullptr && p(text)) return;
    std::fprintf(stderr, "hsvfilter: %s\n", Utf16ToUtf8(text).c_str());
}

}  // namespace FilterSpace
