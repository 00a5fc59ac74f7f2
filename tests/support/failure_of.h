#pragma once

// Running an operation that is expected to fail, and looking at its failure.

#include "engine/failure.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <exception>
#include <utility>

namespace zerafin::test {

struct Caught {
    std::exception_ptr error;
};

// The failure of a task run to its end, or null when it succeeded. (Waiting
// on a task that fails would never return: the waiting loop is not told.)
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T>&& task) {
    auto guarded = [](QCoro::Task<T> inner) -> QCoro::Task<Caught> {
        try {
            co_await std::move(inner);
        } catch (...) {
            co_return Caught{std::current_exception()};
        }
        co_return Caught{};
    };
    return QCoro::waitFor(guarded(std::move(task))).error;
}

// The failure's kind and description; fails the test when there was none.
inline std::pair<Failure::Kind, QString> describe(std::exception_ptr error) {
    EXPECT_TRUE(error) << "the operation succeeded";
    if (!error) return {Failure::Kind::Plain, QString()};
    try {
        std::rethrow_exception(error);
    } catch (const Failure& f) {
        return {f.kind(), f.description()};
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a Failure: " << e.what();
    }
    return {Failure::Kind::Plain, QString()};
}

}  // namespace zerafin::test
