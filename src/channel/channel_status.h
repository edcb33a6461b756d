// The channel manager's status, on its own so that readers of the status need
// not include the whole manager.
#pragma once

namespace tolvira {

enum ChannelStatus : int {
  STATUS_INIT = 0,
  STATUS_STARTING = 1,
  STATUS_STARTED_CHANNEL = 2,
  STATUS_JOINING = 3,
  STATUS_JOINED_CHANNEL = 4,
};

}  // namespace tolvira
