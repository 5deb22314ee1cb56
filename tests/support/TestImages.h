#pragma once

#include "support/OciLayout.h"

#include <QString>

namespace tavolen::testing {

// Container images for root tests and benchmarks, built from this machine's Debian packages as
// OCI image layouts (push them with LocalRegistry). Throw std::runtime_error.
class TestImages
{
public:
    static constexpr const char *caddyPath = "/usr/bin/caddy";

    // busybox httpd on port 80. Its entry point "/bin/sh" with command "/usr/local/bin/serve"
    // counts its boots in /var/boots, prints "<$GREETING or hello>: boot <n> of <host name> in
    // <working directory>", writes the date to /srv/project/started when that folder exists,
    // then serves $DOCROOT (/www, holding index.html with `indexPage`). Working directory /www.
    static OciLayout web(const QString &workFolder,
                         const QByteArray &indexPage = QByteArrayLiteral("Tavolen test page\n"));

    // How the PHP image's web server treats pages: busybox httpd serving files and CGI programs,
    // or this machine's PHP interpreter (`php -n -S`) running them, with no extension enabled.
    enum class PhpPages { Static, Interpreted };

    // Stands in for the PHP image with Apache ("library/php:<version>-apache"), built on busybox:
    // "php -m" lists PDO and each extension enabled in /usr/local/etc/php/conf.d,
    // "docker-php-ext-install <name>…" prints "installing <name>" and enables it, and the
    // command "apache2-foreground" prints "serving /var/www/html" and runs busybox httpd on port
    // 80 over /var/www/html (CGI programs in its cgi-bin see the container's environment), or
    // with PhpPages::Interpreted PHP's built-in server over it. Working directory /var/www/html.
    static OciLayout phpApache(const QString &workFolder, PhpPages pages = PhpPages::Static);

    // Stands in for a MySQL or MariaDB image: on its first boot it prints "initializing database
    // $MYSQL_DATABASE (or $MARIADB_DATABASE)" and marks /var/lib/mysql as initialized, then it
    // prints "ready for connections" and accepts TCP connections on port 3306, where it answers
    // HTTP: "/cgi-bin/insert?<row>" adds the row to its data in /var/lib/mysql (answering
    // "inserted <row>"), and "/cgi-bin/select" answers the rows, one a line.
    static OciLayout database(const QString &workFolder);

    // Debian's caddy with the libraries `ldd` names, running /etc/caddy/Caddyfile: an HTTPS
    // site for $SITE with a certificate of caddy's local authority, proxying to $UPSTREAM.
    // XDG_DATA_HOME is /data, so the authority is kept in /data/caddy/pki/authorities/local/.
    static OciLayout caddy(const QString &workFolder);
};

} // namespace tavolen::testing
