#include "quillon/component.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace quillon {

namespace {

// Also strips a carriage return, which std::getline leaves at the end of lines in CRLF text.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

void Erase(std::vector<TComponent*>& list, TComponent* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

TComponent::TComponent(TComponent* AOwner) : FOwner(nullptr) {
  // The owner's Notification runs here while only the TComponent part of the new object exists, so
  // it must not use the derived type yet.
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Does nothing if a derived destructor has already called it.
  BeginDestruction();
  // Owned components go first, the most recently created first.
  while (!FComponents.empty()) {
    // The child is deleted at the end of each pass. Taking it off the list and clearing its FOwner
    // first keeps its destructor from calling back into this half-destroyed owner.
    std::unique_ptr<TComponent> owned(FComponents.back());
    FComponents.pop_back();
    owned->FOwner = nullptr;
  }
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::BeginDestruction() {
  if (IsDestroying()) return;
  FComponentState |= csDestroying;
  *FAlive = false;
  // Tell everybody who asked; they drop their references to this component.
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    Erase(other->FFreeNotifies, this);
    other->Notification(this, opRemove);
  }
  if (FOwner) FOwner->Notification(this, opRemove);
}

void TComponent::InsertComponent(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  Erase(FComponents, AComponent);
  AComponent->FOwner = nullptr;
}

// Searches direct children only and returns the first match. An empty name finds nothing, so
// unnamed components cannot be picked up by accident.
TComponent* TComponent::FindComponent(const std::string& Name) const {
  for (TComponent* c : FComponents)
    if (!Name.empty() && c->FName == Name) return c;
  return nullptr;
}

void TComponent::SetDesigning(bool Value) {
  if (Value == IsDesigning()) return;
  if (Value)
    FComponentState |= csDesigning;
  else
    FComponentState &= ~static_cast<unsigned>(csDesigning);
  DesigningChanged();
}

void TComponent::SetLoading(bool Value) {
  if (Value == IsLoading()) return;
  if (Value)
    FComponentState |= csLoading;
  else
    FComponentState &= ~static_cast<unsigned>(csLoading);
  LoadingChanged();
}

// The link is stored on both sides, once each, so it works whichever of the two is destroyed
// first.
void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  Erase(FFreeNotifies, AComponent);
  Erase(AComponent->FFreeNotifies, this);
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::Loaded() { SetLoading(false); }

void TComponent::WriteProperties(TStoredProperties& Properties) const {
  if (!FName.empty()) Properties.emplace_back("Name", FName);
}

bool TComponent::ReadProperty(const std::string& Name, const std::string& Value) {
  if (Name != "Name") return false;
  FName = Value;
  return true;
}

std::string TComponent::SaveToText() const {
  TStoredProperties properties;
  WriteProperties(properties);
  std::string text;
  for (const auto& [name, value] : properties) text += name + " = " + value + "\n";
  return text;
}

// Properties are applied line by line, so those before a bad line stay set. On failure the loading
// flag is cleared but Loaded is not called.
void TComponent::LoadFromText(const std::string& Text) {
  SetLoading(true);
  try {
    std::istringstream in(Text);
    std::string line;
    while (std::getline(in, line)) {
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      // Only the first equals sign splits the line: "A = b=c" gives the name A and the value
      // "b=c".
      const auto eq = line.find('=');
      if (eq == std::string::npos) throw std::invalid_argument("Invalid property line: " + line);
      const std::string name = Trim(line.substr(0, eq));
      if (!ReadProperty(name, Trim(line.substr(eq + 1))))
        throw std::invalid_argument("Unknown property: " + name);
    }
  } catch (...) {
    SetLoading(false);
    throw;
  }
  Loaded();
}

}  // namespace quillon
