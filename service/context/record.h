#pragma once

#include "context/context.h"

namespace context {

// Hands a record to the keeper without adding anything to a tab's history (which is replayed
// to the model): the lines of a conversation's transcript. Nothing happens without a keeper.
void RecordExchange(RecordedExchange record);

}  // namespace context
