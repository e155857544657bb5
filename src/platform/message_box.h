// Message box seam. The filter shows a few modal messages ("XmlToMyStruct - 1 - False").
// Where they go, in order of preference:
//   1. a handler installed by the host (through the C interface): it gets the text and
//      nothing is shown;
//   2. a presenter installed by the GUI layer: a modal box when a GUI is available;
//   3. one line on standard error, without waiting, so a headless run never blocks.
#pragma once

#include <string>

namespace FilterSpace {

using MessageHandler = void (*)(const char16_t* text, void* context);
// Returns false when it could not show the text (no GUI), so the next route is taken.
using MessagePresenter = bool (*)(const std::u16string& text);

void SetMessageHandler(MessageHandler handler, void* context);
void SetMessagePresenter(MessagePresenter presenter);
void ShowMessage(const std::u16string& text);

}  // namespace FilterSpace
