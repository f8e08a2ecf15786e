/*
 * Builds the two creation services in a fixed order, shares ownership of each with the caller, and
 * closes them together. The two slots are filled only by a successful build and stay filled after
 * closing, so they both block a second build and tell close what to shut.
 */
#include "cookiebatch/fronts/batch_creation_fronts.h"

#include <thread>

#include "cookiebatch/fronts/batch_creation_service.h"

namespace halvestra {

BatchCreationFronts::BatchCreationFronts(Manager& manager)
    : m(manager),
      // The manager's shutdown waits for every capability and created task of both fronts.
      tasks(manager, TaskGroupPlaces{.name = "batch cookie tasks", .waitAtShutdown = true}) {}

BatchCreationFronts::~BatchCreationFronts() { close(); }

Result<std::shared_ptr<batchCreationLocalService>> BatchCreationFronts::newBatchRecoveryCreateLocalService(
    const Context& ctx) {
  if (recovery) return fail(batchFrontRequestError(batchFrontKind::recovery));
  auto built = newBatchCreationHTTPService(batchFrontKind::recovery, *this, ctx);
  if (!built) return fail(built.error());
  // Stored only after the build succeeded, so a failed attempt leaves the slot empty and can be
  // repeated.
  recovery = *built;
  return std::shared_ptr<batchCreationLocalService>(recovery);
}

Result<std::shared_ptr<batchCreationLocalService>> BatchCreationFronts::newBatchGateCreateLocalService(
    const Context& ctx) {
  if (!recovery || gate) return fail(batchFrontRequestError(batchFrontKind::gate));
  auto built = newBatchCreationHTTPService(batchFrontKind::gate, *this, ctx);
  if (!built) return fail(built.error());
  gate = *built;
  return std::shared_ptr<batchCreationLocalService>(gate);
}

// The pointer is borrowed: ownership stays with the slots.
batchCreationHTTPService* BatchCreationFronts::front(batchFrontKind kind) const {
  return kind == batchFrontKind::recovery ? recovery.get() : gate.get();
}

void BatchCreationFronts::close() {
  // The gate closes on its own thread so that neither front's close waits for the other to finish
  // first. The join must stay, because the thread uses this object.
  std::thread closeGate([this] {
    if (gate) gate->close();
  });
  if (recovery) recovery->close();
  closeGate.join();
}

}  // namespace halvestra
