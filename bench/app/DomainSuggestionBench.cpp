// Domain suggestion as the create-project sheet asks for it, once per change of the name: the
// first call (which builds the transliterator) and the mean of later calls, for Latin, Cyrillic
// and Chinese names. Usage: tavolen_domain_suggestion_bench [calls per name, default 10000]

#include "app/LocalDomainValidator.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    using Clock = std::chrono::steady_clock;
    using Microseconds = std::chrono::duration<double, std::micro>;
    const int calls = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    if (calls < 1) {
        std::fprintf(stderr, "calls per name must be at least 1\n");
        return 2;
    }
    using tavolen::app::LocalDomainValidator;

    const Clock::time_point first = Clock::now();
    const QString firstDomain = LocalDomainValidator::suggestedDomain(QStringLiteral("My Shop"));
    std::printf("first call: %.0f us (%s)\n",
                Microseconds(Clock::now() - first).count(),
                qPrintable(firstDomain));

    for (const QString &name : {QStringLiteral("Crème brûlée and friends"),
                                QStringLiteral("Мой магазин игрушек"),
                                QStringLiteral("北京烤鸭店")}) {
        QString domain;
        const Clock::time_point start = Clock::now();
        for (int call = 0; call < calls; ++call) {
            domain = LocalDomainValidator::suggestedDomain(name);
        }
        std::printf("%s: %.1f us per call\n",
                    qPrintable(domain),
                    Microseconds(Clock::now() - start).count() / calls);
    }
    return 0;
}
