// The frozen records of a scene asset bound into a previs scene: which place of the scene it
// fills, and the chosen representation with (legacy form) the previs asset file that stands
// for it. Only their JSON forms live here; the scene bindings check and resolve them.
#pragma once

#include <string>
#include <variant>

#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/scene_selections.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

struct BackgroundSlot {
  friend bool operator==(const BackgroundSlot&, const BackgroundSlot&) = default;
};

struct PropSlot {
  std::string prop_id;
  friend bool operator==(const PropSlot&, const PropSlot&) = default;
};
NUVRA_RECORD(PropSlot, "Prop", field("propId", &T::prop_id), deny_unknown_fields())

struct EnvironmentSlot {
  friend bool operator==(const EnvironmentSlot&, const EnvironmentSlot&) = default;
};

using Slot = std::variant<BackgroundSlot, PropSlot, EnvironmentSlot>;
NUVRA_ENUM(Slot, "Slot", internally_tagged("kind"), unit_variant<BackgroundSlot>("background"),
           struct_variant<PropSlot>("prop"), unit_variant<EnvironmentSlot>("environment"));

struct FrozenLegacySceneAsset {
  SceneAssetSelectionV2 selection;
  PrevisAssetRef resource;
  Slot slot;
  friend bool operator==(const FrozenLegacySceneAsset&, const FrozenLegacySceneAsset&) = default;
};
NUVRA_RECORD(FrozenLegacySceneAsset, "FrozenLegacySceneAsset",
             field("selection", &T::selection), field("resource", &T::resource),
             field("slot", &T::slot), deny_unknown_fields())

struct FrozenSpatialSceneAsset {
  SceneAssetSelectionV2 selection;
  Slot slot;
  friend bool operator==(const FrozenSpatialSceneAsset&, const FrozenSpatialSceneAsset&) = default;
};
NUVRA_RECORD(FrozenSpatialSceneAsset, "FrozenSpatialSceneAsset",
             field("selection", &T::selection), field("slot", &T::slot), deny_unknown_fields())

// Legacy when it reads as such, else spatial: both refuse keys they do not define, so the
// presence of "resource" decides.
using FrozenSceneAssetBinding = std::variant<FrozenLegacySceneAsset, FrozenSpatialSceneAsset>;
NUVRA_ENUM(FrozenSceneAssetBinding, "FrozenSceneAsset", untagged(),
           newtype_variant<FrozenLegacySceneAsset>("legacy"),
           newtype_variant<FrozenSpatialSceneAsset>("spatial"));

}  // namespace nuvra::domain::design_boards
