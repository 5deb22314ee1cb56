/*
 * Checks image tag text and builds, strips and compares image references as plain text, without
 * parsing them into parts. Both tag checks share one character test, and sameImage compares two
 * references first as given, then after withoutRegistry has dropped any leading registry name.
 */
#include "runtime/ImageReference.h"

#include <algorithm>

namespace tavolen::runtime {

namespace {

bool isWordCharacter(QChar character)
{
    return (character >= u'a' && character <= u'z') || (character >= u'A' && character <= u'Z')
           || (character >= u'0' && character <= u'9') || character == u'_';
}

bool isTagCharacter(QChar character)
{
    return isWordCharacter(character) || character == u'.' || character == u'-';
}

} // namespace

bool holdsOnlyImageTagCharacters(QStringView text)
{
    return std::all_of(text.begin(), text.end(), isTagCharacter);
}

bool isValidImageTag(QStringView tag)
{
    // For example "1.0" passes, while ".hidden" fails on its first character and a 129-character
    // tag fails on its length.
    constexpr qsizetype longest = 128;
    return !tag.isEmpty() && tag.size() <= longest && isWordCharacter(tag.front())
           && holdsOnlyImageTagCharacters(tag);
}

QString makeImageReference(QStringView registryHost, QStringView repository, QStringView tag)
{
    QString reference = registryHost.toString();
    reference += u'/';
    reference += repository;
    reference += u':';
    reference += tag;
    return reference;
}

QString withoutRegistry(QStringView reference)
{
    const qsizetype slash = reference.indexOf(u'/');
    // A reference with no slash, such as "nginx:latest", has no registry to drop.
    if (slash < 0) {
        return reference.toString();
    }
    const QStringView first = reference.left(slash);
    // So "localhost/app:1" and "host:5000/app:1" lose their first name, while "library/nginx:1"
    // keeps it.
    if (first.contains(u'.') || first.contains(u':') || first == u"localhost") {
        return reference.mid(slash + 1).toString();
    }
    return reference.toString();
}

bool sameImage(QStringView a, QStringView b)
{
    return a == b || withoutRegistry(a) == withoutRegistry(b);
}

} // namespace tavolen::runtime
