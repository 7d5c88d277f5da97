/*
 * Implements the runtime's locked state: ivar values per object, method, class-method, ivar and
 * protocol tables per class, and a global name-to-class registry. Each lookup searches a class's
 * own table under its mutex, releases the lock, then recurses into the superclass, so no two class
 * locks are held at once. Registering under an existing name replaces the class. Disposing only
 * drops the name, and ClassRefs held elsewhere stay alive.
 */
#include "platform/runtime/runtime.h"

#include <algorithm>

#include "platform/sync/annotated_mutex.h"

namespace runtime {
namespace {

struct Registry {
  dispatch::Mutex mu;
  std::map<std::string, ClassRef, std::less<>> classes WV_GUARDED_BY(mu);
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void Object::setIvar(std::string_view name, Id value) {
  dispatch::MutexLock lock(mu_);
  ivars_[std::string(name)] = std::move(value);
}

Id Object::ivarValue(std::string_view name) const {
  dispatch::MutexLock lock(mu_);
  auto it = ivars_.find(name);
  // An ivar that was never set reads as null rather than failing.
  return it == ivars_.end() ? nullptr : it->second;
}

ClassRef Class::make(std::string name, ClassRef superclass) {
  return std::make_shared<Class>(std::move(name), std::move(superclass));
}

bool Class::respondsToClassSelector(std::string_view selector) const { return findClassEntry(selector) != nullptr; }

void Class::addProtocol(std::string name) {
  dispatch::MutexLock lock(mu_);
  // A repeated name is ignored, so each protocol is kept once.
  if (std::find(protocols_.begin(), protocols_.end(), name) == protocols_.end()) protocols_.push_back(std::move(name));
}

bool Class::conformsToProtocol(std::string_view name) const {
  {
    dispatch::MutexLock lock(mu_);
    if (std::find(protocols_.begin(), protocols_.end(), name) != protocols_.end()) return true;
  }
  return superclass_ && superclass_->conformsToProtocol(name);
}

void Class::addIvar(std::string name) {
  dispatch::MutexLock lock(mu_);
  // Names are not checked for repeats. instanceVariable returns the first match, so a later ivar
  // with the same name on this class is not found.
  ivars_.push_back(Ivar{std::move(name)});
}

const Ivar* Class::instanceVariable(std::string_view name) const {
  {
    dispatch::MutexLock lock(mu_);
    for (const auto& ivar : ivars_)
      if (ivar.name == name) return &ivar;
  }
  // Reached only when this class has no match, so a subclass ivar shadows a superclass ivar of the
  // same name.
  return superclass_ ? superclass_->instanceVariable(name) : nullptr;
}

Id Class::createInstance() {
  Factory factory;
  {
    dispatch::MutexLock lock(mu_);
    // Copied under the lock and called outside it, so a factory may call back into this class.
    factory = factory_;
  }
  // shared_from_this needs the Class to be owned by a shared_ptr, which Class::make provides.
  if (factory) return factory(shared_from_this());
  return std::make_shared<Object>(shared_from_this());
}

std::shared_ptr<const std::any> Class::findEntry(std::string_view selector) const {
  {
    dispatch::MutexLock lock(mu_);
    auto it = methods_.find(selector);
    if (it != methods_.end()) return it->second;
  }
  return superclass_ ? superclass_->findEntry(selector) : nullptr;
}

std::shared_ptr<const std::any> Class::findClassEntry(std::string_view selector) const {
  {
    dispatch::MutexLock lock(mu_);
    auto it = classMethods_.find(selector);
    if (it != classMethods_.end()) return it->second;
  }
  return superclass_ ? superclass_->findClassEntry(selector) : nullptr;
}

std::shared_ptr<const std::any> Class::setEntry(std::string_view selector, std::shared_ptr<const std::any> imp) {
  // Looked up before locking because findEntry takes mu_ itself. The entry returned may be
  // inherited, even though only this class's table changes.
  auto previous = findEntry(selector);
  dispatch::MutexLock lock(mu_);
  methods_[std::string(selector)] = std::move(imp);
  return previous;
}

void objc_registerClassPair(const ClassRef& cls) {
  if (!cls) return;
  auto& r = registry();
  dispatch::MutexLock lock(r.mu);
  r.classes[cls->name()] = cls;
}

void objc_disposeClassPair(std::string_view name) {
  auto& r = registry();
  dispatch::MutexLock lock(r.mu);
  auto it = r.classes.find(name);
  // An unknown name does nothing.
  if (it != r.classes.end()) r.classes.erase(it);
}

ClassRef objc_getClass(std::string_view name) {
  auto& r = registry();
  dispatch::MutexLock lock(r.mu);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second;
}

std::vector<std::string> registeredClassNames() {
  auto& r = registry();
  dispatch::MutexLock lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [name, cls] : r.classes) names.push_back(name);
  return names;
}

const Ivar* class_getInstanceVariable(const ClassRef& cls, std::string_view name) {
  return cls ? cls->instanceVariable(name) : nullptr;
}

Id object_getIvar(const Id& object, const Ivar* ivar) {
  if (!object || !ivar) return nullptr;
  return object->ivarValue(ivar->name);
}

bool respondsToSelector(const Id& object, std::string_view selector) {
  // A null object answers false. Otherwise the lookup walks the class and its superclasses.
  return object && object->isa()->instancesRespondToSelector(selector);
}

}  // namespace runtime
