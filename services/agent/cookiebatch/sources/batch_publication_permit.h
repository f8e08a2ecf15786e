// The public permit of a source: the binding sealed for the current user when registration has
// bound every target, taken once by authorization and opened against the source's binding.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cookiebatch/sources/batch_publication_binding.h"
#include "cookiebatch/sources/batch_sealed.h"

namespace halvestra {

// The binding in the form the permit document embeds; the container travels as base64.
struct batchPublicationPublicBindingWire {
  std::string root;
  batchPublicationPublicRequestWire request;
  std::string containerFormat, sourceName;
  std::vector<uint8_t> source;
  std::vector<batchPublicationPublicTarget> targets;
  int64_t createdUnix = 0, expiresUnix = 0;

  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("request", request);
    f("containerFormat", containerFormat);
    f("sourceName", sourceName);
    f("source", source);
    f("targets", targets);
    f("createdUnix", createdUnix);
    f("expiresUnix", expiresUnix);
  }
  friend bool operator==(const batchPublicationPublicBindingWire&, const batchPublicationPublicBindingWire&) = default;
  void clear();
};

batchPublicationPublicBindingWire batchPublicationPublicWire(const batchPublicationPublicBinding& b);
batchPublicationPublicBinding batchPublicationPublicFromWire(const batchPublicationPublicBindingWire& w);

// The binding's rules at now, the container parsed again; no at the first rule that fails.
bool batchPublicationPublicBindingValid(const Context& ctx, int64_t nowUnix, const batchPublicationPublicBinding& b);

using batchPublicationPublicPermit = batchPermit;

// Seals a copy of the binding on ctx at now; the permit expires with the binding's window.
Result<std::unique_ptr<batchPublicationPublicPermit>> sealBatchPublicationPublicPermit(
    RuntimeAuthority* manager, const Context* ctx, int64_t nowUnix, const batchPublicationPublicBinding& binding);

struct batchPublicationPublicOpened : batchRedacting {
  batchPublicationPublicBinding binding;
  int64_t expiresUnix = 0;
};

// Opens sealed bytes at now against the expected binding; no context of the caller or the
// sealer matters here.
Result<batchPublicationPublicOpened> openBatchPublicationPublicPermit(std::span<const uint8_t> sealed,
                                                                     std::string_view permitId, int64_t nowUnix,
                                                                     const batchPublicationPublicBinding& expected);

}  // namespace halvestra
