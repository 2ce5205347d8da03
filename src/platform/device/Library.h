#pragma once

// The library of compute kernels and the pipelines made from them.
//
// KernelRegistry is the one process-wide table from kernel name to Kernel (Kernel.h). It is
// filled by explicit calls, never by static initialisers (those vanish from static libraries):
// each library that brings kernels has one registration function, e.g. the compute library's
// registerComputeKernels(), which adds its kernels under their names and may be called any
// number of times. A later library does the same with its own function, called before its
// filters are first made (the compute context calls the compute library's own).
//
// A device's Library looks names up in the registry at the moment they are asked for;
// Function is one found kernel; ComputePipelineState is a function made ready on a device, with
// the execution width of 32 threads and at most 1024 threads per thread group. Both are fixed
// so that results depending on the group size (one reduction record per group) are the same on
// every machine.
//
// Thread-safe: registration and look-up may run on any thread.

#include "platform/device/Kernel.h"

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

namespace nl::device {

class KernelRegistry {
public:
    // Adds or replaces the kernel of a name.
    static void add(const QString& name, Kernel kernel);
    // Removes a name (tests).
    static void remove(const QString& name);
    static std::optional<Kernel> find(const QString& name);
    static QStringList names();
};

class Function {
public:
    Function(QString name, Kernel kernel) : m_name(std::move(name)), m_kernel(std::move(kernel)) {}
    const QString& name() const { return m_name; }
    const Kernel& kernel() const { return m_kernel; }

private:
    QString m_name;
    Kernel m_kernel;
};

class Library {
public:
    // The kernel of the name from the registry; null when none is registered.
    std::shared_ptr<Function> newFunction(const QString& name) const;
    QStringList functionNames() const { return KernelRegistry::names(); }
};

class ComputePipelineState {
public:
    static constexpr std::uint64_t kThreadExecutionWidth = 32;
    static constexpr std::uint64_t kMaxTotalThreadsPerThreadgroup = 1024;

    explicit ComputePipelineState(std::shared_ptr<Function> function) : m_function(std::move(function)) {}
    const std::shared_ptr<Function>& function() const { return m_function; }
    std::uint64_t threadExecutionWidth() const { return kThreadExecutionWidth; }
    std::uint64_t maxTotalThreadsPerThreadgroup() const { return kMaxTotalThreadsPerThreadgroup; }

private:
    std::shared_ptr<Function> m_function;
};

using FunctionPtr = std::shared_ptr<Function>;
using LibraryPtr = std::shared_ptr<Library>;
using PipelinePtr = std::shared_ptr<ComputePipelineState>;

} // namespace nl::device
