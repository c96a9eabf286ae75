// Channel ends that hold no channel: copies of them, as of a Stop or Shutdown command whose
// acknowledgement sender is empty, stay empty instead of reaching for a channel.
#include "tapline/channel.h"

#include <gtest/gtest.h>

#include "tapline/platform/macos/mod.h"

namespace tapline {
namespace {

TEST(Channel, CopiesOfEmptyEndsAreEmpty) {
  Sender<int> empty_tx;
  Receiver<int> empty_rx;
  Sender<int> tx_copy(empty_tx);
  Receiver<int> rx_copy(empty_rx);
  EXPECT_FALSE(tx_copy);
  EXPECT_FALSE(rx_copy);
  EXPECT_FALSE(tx_copy.send(1));

  TapCommand stop{TapCommand::Kind::Stop, {}};
  TapCommand copy = stop;
  EXPECT_EQ(copy.kind, TapCommand::Kind::Stop);
  EXPECT_FALSE(copy.ack);

  // A reset end copies as empty and leaves the channel's count alone.
  auto [tx, rx] = channel<int>();
  Sender<int> gone = tx;
  gone.reset();
  Sender<int> from_gone(gone);
  EXPECT_FALSE(from_gone);
  tx.reset();
  EXPECT_EQ(rx.tryRecv().status, RecvStatus::kDisconnected);
}

}  // namespace
}  // namespace tapline
