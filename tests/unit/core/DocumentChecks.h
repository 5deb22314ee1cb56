#pragma once

#include "core/Error.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <exception>

namespace tavolen::testing {

// Feeds every proper prefix of a valid document to `decode`: each one must be refused with a
// core::Error (never anything else, never a crash).
template<typename Decode>
void expectEveryTruncationRefused(const QByteArray &document, Decode decode)
{
    for (qsizetype length = 0; length < document.size(); ++length) {
        try {
            (void)decode(document.left(length));
            ADD_FAILURE() << "a document cut after " << length << " bytes was accepted";
        } catch (const core::Error &) {
        } catch (const std::exception &error) {
            ADD_FAILURE() << "cut after " << length << " bytes: " << error.what();
        }
    }
}

// An array nested far deeper than the JSON reader allows.
inline QByteArray deeplyNested(int depth = 100000)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

} // namespace tavolen::testing
