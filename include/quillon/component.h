// A small component model: owner and owned components, names, component states,
// free notification between components, loading from a stored description.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillon/export.h"

namespace quillon {

class QUILLON_API TObject {
 public:
  virtual ~TObject() = default;
};

enum TComponentStateFlag : unsigned { csLoading = 1, csDesigning = 2, csDestroying = 4 };
enum TOperation { opInsert, opRemove };

// A property of a stored description: name and text value.
using TStoredProperty = std::pair<std::string, std::string>;
using TStoredProperties = std::vector<TStoredProperty>;

// A component may have an owner, which then owns it: the owner destroys it (so an owned
// component must be created with new and never deleted by anybody else, except by
// destroying it explicitly, which takes it out of its owner). Without an owner a component
// lives wherever its creator keeps it (stack, member, std::unique_ptr).
class QUILLON_API TComponent : public TObject {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* GetOwner() const { return FOwner; }
  const std::string& GetName() const { return FName; }
  void SetName(const std::string& Value) { FName = Value; }
  int GetComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* GetComponents(int Index) const { return FComponents.at(static_cast<size_t>(Index)); }
  TComponent* FindComponent(const std::string& Name) const;

  unsigned GetComponentState() const { return FComponentState; }
  bool IsLoading() const { return FComponentState & csLoading; }
  bool IsDesigning() const { return FComponentState & csDesigning; }
  bool IsDestroying() const { return FComponentState & csDestroying; }
  // Design state: settings are edited but no port is ever opened.
  void SetDesigning(bool Value);

  // Asks to be told (Notification with opRemove) when AComponent is destroyed; mutual.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  // The stored description: one "Name = Value" line for every property that differs from its
  // default. Loading applies the lines through the setters in the loading state, then Loaded().
  std::string SaveToText() const;
  void LoadFromText(const std::string& Text);

 protected:
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  virtual void Loaded();
  // After SetDesigning changed the design state.
  virtual void DesigningChanged() {}
  // After the loading state was entered or left (LoadFromText, Loaded).
  virtual void LoadingChanged() {}
  virtual void WriteProperties(TStoredProperties& Properties) const;
  // Returns false for a name it does not know (loading then fails with the property's name).
  virtual bool ReadProperty(const std::string& Name, const std::string& Value);

  // Derived destructors call this first, so that components told of the destruction can
  // still see a whole object; idempotent.
  void BeginDestruction();
  // Reads true until destruction begins. Code that raises the application's events keeps a copy
  // across the call, since a handler may destroy the very component that raised it.
  std::shared_ptr<const bool> GetLifeToken() const { return FAlive; }
  void SetLoading(bool Value);

 private:
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);

  TComponent* FOwner;
  std::string FName;
  unsigned FComponentState = 0;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

}  // namespace quillon
