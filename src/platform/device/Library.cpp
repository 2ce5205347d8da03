/*
 * Keeps kernels in one mutex-guarded map and wraps a found one in a Function. Look-ups return
 * copies, so a Function already made keeps its kernel when the name is later replaced or removed.
 */
#include "platform/device/Library.h"

#include <map>
#include <mutex>

namespace nl::device {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<QString, Kernel> kernels;
};

Registry& registry() {
    static Registry* r = new Registry(); // never destroyed: kernels may run during exit
    return *r;
}

} // namespace

void KernelRegistry::add(const QString& name, Kernel kernel) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.kernels[name] = std::move(kernel);
}

void KernelRegistry::remove(const QString& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.kernels.erase(name);
}

std::optional<Kernel> KernelRegistry::find(const QString& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.kernels.find(name);
    if (it == r.kernels.end())
        return std::nullopt;
    return it->second;
}

QStringList KernelRegistry::names() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    QStringList list;
    // The map is ordered, so the names come out sorted.
    for (const auto& [name, kernel] : r.kernels)
        list << name;
    return list;
}

std::shared_ptr<Function> Library::newFunction(const QString& name) const {
    auto kernel = KernelRegistry::find(name);
    // Besides an unknown name this turns away a name registered with an empty std::function, which
    // would throw std::bad_function_call when invoked.
    if (!kernel || !*kernel)
        return nullptr;
    return std::make_shared<Function>(name, std::move(*kernel));
}

} // namespace nl::device
