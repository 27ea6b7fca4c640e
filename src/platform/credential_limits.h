// The limits every credential layer checks before it calls its store.
#pragma once

#include <optional>
#include <string_view>

#include "platform/credentials.h"

namespace lumeq::platform {

inline constexpr std::size_t kUserLimit = 513;         // bytes of the key's UTF-8 form
inline constexpr std::size_t kTargetLimit = 32767;     // bytes
inline constexpr std::size_t kTargetAliasLimit = 256;  // bytes
inline constexpr std::size_t kCommentLimit = 256;      // bytes
inline constexpr std::size_t kSecretLimit = 2560;      // bytes of UTF-16, 1,280 code units

inline constexpr std::string_view kTargetAlias = "";
inline constexpr std::string_view kCredentialComment = "Lumeq secret";

// The attribute checks of every operation, in their order; nullopt when all pass.
std::optional<CredentialError> check_entry(const CredentialEntry& entry);

// The checks of a secret about to be written.
std::optional<CredentialError> check_secret(std::string_view secret);

}  // namespace lumeq::platform
