/*
 * Checks that a stage report reaches the operation's writer and the sink exactly when the token
 * carries them, and that a sink added under an operation leaves the operation attached.
 */
#include "core/operation_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvestra {
namespace {

TEST(OperationStage, ReachesTheOperationAndTheSinkOnlyWhenAttached) {
  std::vector<std::string> written, sunk;
  Context plain;
  operationStage(plain, "launching");  // nothing to write to, nothing happens
  EXPECT_EQ(operationIDFrom(plain), "");

  Context op = withOperation(plain, "op1", [&](const std::string& id, const std::string& stage) {
    written.push_back(id + ":" + stage);
  });
  Context both = withStageSink(op, [&](const std::string& stage) { sunk.push_back(stage); });
  EXPECT_EQ(operationIDFrom(both), "op1");
  operationStage(both, "waiting_kernel");
  operationStage(both, "bad\nstage");
  // Reported through the parent token, so the sink attached to its child does not see it.
  operationStage(op, "launching");
  EXPECT_EQ(written, (std::vector<std::string>{"op1:waiting_kernel", "op1:launching"}));
  EXPECT_EQ(sunk, (std::vector<std::string>{"waiting_kernel"}));
}

}  // namespace
}  // namespace halvestra
