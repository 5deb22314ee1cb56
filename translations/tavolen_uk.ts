<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="uk_UA">
<context>
    <name></name>
    <message id="common.cancel">
        <source>Cancel</source>
        <translation>Скасувати</translation>
    </message>
    <message id="common.done">
        <source>Done</source>
        <translation>Готово</translation>
    </message>
    <message id="common.ok">
        <source>OK</source>
        <translation>Гаразд</translation>
    </message>
    <message id="environment.apachePHP.8.3.name">
        <source>Apache + PHP 8.3</source>
        <translation>Apache + PHP 8.3</translation>
    </message>
    <message id="environment.apachePHP.8.4.name">
        <source>Apache + PHP 8.4</source>
        <translation>Apache + PHP 8.4</translation>
    </message>
    <message id="environment.apachePHPMySQL.8.3.name">
        <source>Apache + PHP 8.3 + MySQL</source>
        <translation>Apache + PHP 8.3 + MySQL</translation>
    </message>
    <message id="environment.apachePHPMySQL.8.4.name">
        <source>Apache + PHP 8.4 + MySQL</source>
        <translation>Apache + PHP 8.4 + MySQL</translation>
    </message>
    <message id="environment.apachePHPMySQLNode.8.3.name">
        <source>Apache + PHP 8.3 + MySQL + Node.js</source>
        <translation>Apache + PHP 8.3 + MySQL + Node.js</translation>
    </message>
    <message id="environment.apachePHPMySQLNode.8.4.name">
        <source>Apache + PHP 8.4 + MySQL + Node.js</source>
        <translation>Apache + PHP 8.4 + MySQL + Node.js</translation>
    </message>
    <message id="environment.capabilities.https">
        <source>HTTPS with locally issued certificates</source>
        <translation>HTTPS із локально виданими сертифікатами</translation>
    </message>
    <message id="environment.capabilities.isolated">
        <source>Runs in isolated containers</source>
        <translation>Працює в ізольованих контейнерах</translation>
    </message>
    <message id="environment.capabilities.title">
        <source>Capabilities</source>
        <translation>Можливості</translation>
    </message>
    <message id="environment.create.action">
        <source>Create</source>
        <translation>Створити</translation>
    </message>
    <message id="environment.create.configuration">
        <source>Configuration</source>
        <translation>Конфігурація</translation>
    </message>
    <message id="environment.create.error.busy">
        <source>Another environment is being prepared. Try again when it is ready.</source>
        <translation>Уже готується інше середовище. Спробуйте ще раз, коли воно буде готове.</translation>
    </message>
    <message id="environment.create.error.invalid">
        <source>This environment uses a component or a version that Tavolen does not support.</source>
        <translation>Це середовище використовує компонент або версію, яких Tavolen не підтримує.</translation>
    </message>
    <message id="environment.create.error.title">
        <source>Could Not Create the Environment</source>
        <translation>Не вдалося створити середовище</translation>
    </message>
    <message id="environment.create.newAction">
        <source>New Environment</source>
        <translation>Нове середовище</translation>
    </message>
    <message id="environment.create.phpVersion">
        <source>PHP %1</source>
        <translation>PHP %1</translation>
    </message>
    <message id="environment.create.progress">
        <source>Preparing environment…</source>
        <translation>Підготовка середовища…</translation>
    </message>
    <message id="environment.create.thirdPartyNotice">
        <source>The images of these components are downloaded from their publishers the first time the environment is prepared.</source>
        <translation>Образи цих компонентів завантажуються від їхніх видавців під час першої підготовки середовища.</translation>
    </message>
    <message id="environment.create.title">
        <source>New Environment</source>
        <translation>Нове середовище</translation>
    </message>
    <message id="environment.custom.name">
        <source>Custom Environment</source>
        <translation>Власне середовище</translation>
    </message>
    <message id="environment.image.application">
        <source>Application</source>
        <translation>Застосунок</translation>
    </message>
    <message id="environment.image.capacity">
        <source>Capacity</source>
        <translation>Місткість</translation>
    </message>
    <message id="environment.image.database">
        <source>Database</source>
        <translation>База даних</translation>
    </message>
    <message id="environment.image.path">
        <source>Location</source>
        <translation>Розташування</translation>
    </message>
    <message id="environment.image.reveal">
        <source>Show in File Manager</source>
        <translation>Показати у файловому менеджері</translation>
    </message>
    <message id="environment.image.size">
        <source>Size on disk</source>
        <translation>Розмір на диску</translation>
    </message>
    <message id="environment.image.title">
        <source>Local Image</source>
        <translation>Локальний образ</translation>
    </message>
    <message id="environment.list.empty.description">
        <source>Create an environment to prepare its services for your projects.</source>
        <translation>Створіть середовище, щоб підготувати його служби для ваших проєктів.</translation>
    </message>
    <message id="environment.list.empty.title">
        <source>No Environments Yet</source>
        <translation>Середовищ ще немає</translation>
    </message>
    <message id="environment.nginxPHP.8.3.name">
        <source>nginx + PHP 8.3</source>
        <translation>nginx + PHP 8.3</translation>
    </message>
    <message id="environment.nginxPHP.8.4.name">
        <source>nginx + PHP 8.4</source>
        <translation>nginx + PHP 8.4</translation>
    </message>
    <message id="environment.openLiteSpeedPHP.8.3.name">
        <source>OpenLiteSpeed + PHP 8.3</source>
        <translation>OpenLiteSpeed + PHP 8.3</translation>
    </message>
    <message id="environment.openLiteSpeedPHP.8.4.name">
        <source>OpenLiteSpeed + PHP 8.4</source>
        <translation>OpenLiteSpeed + PHP 8.4</translation>
    </message>
    <message id="environment.selection.empty.description">
        <source>Select an environment in the list to see its services and disk images.</source>
        <translation>Виберіть середовище у списку, щоб переглянути його служби та образи дисків.</translation>
    </message>
    <message id="environment.selection.empty.title">
        <source>No Environment Selected</source>
        <translation>Середовище не вибрано</translation>
    </message>
    <message id="environment.services.title">
        <source>Services</source>
        <translation>Служби</translation>
    </message>
    <message id="environment.status.available">
        <source>Ready</source>
        <translation>Готове</translation>
    </message>
    <message id="environment.status.availableDescription">
        <source>Ready for new projects</source>
        <translation>Готове для нових проєктів</translation>
    </message>
    <message id="environment.status.creating">
        <source>Preparing</source>
        <translation>Готується</translation>
    </message>
    <message id="format.bytes.bytes" numerus="yes">
        <source>%n bytes</source>
        <translation>
            <numerusform>%n байт</numerusform>
            <numerusform>%n байти</numerusform>
            <numerusform>%n байтів</numerusform>
        </translation>
    </message>
    <message id="format.bytes.gigabytes">
        <source>%1 GB</source>
        <translation>%1 ГБ</translation>
    </message>
    <message id="format.bytes.kilobytes">
        <source>%1 KB</source>
        <translation>%1 КБ</translation>
    </message>
    <message id="format.bytes.megabytes">
        <source>%1 MB</source>
        <translation>%1 МБ</translation>
    </message>
    <message id="format.bytes.terabytes">
        <source>%1 TB</source>
        <translation>%1 ТБ</translation>
    </message>
    <message id="format.bytes.zero">
        <source>Zero KB</source>
        <translation>0 КБ</translation>
    </message>
    <message id="menu.exit">
        <source>Quit Tavolen</source>
        <translation>Вийти з Tavolen</translation>
    </message>
    <message id="project.action.logs">
        <source>Logs</source>
        <translation>Журнали</translation>
    </message>
    <message id="project.action.openBrowser">
        <source>Open Site</source>
        <translation>Відкрити сайт</translation>
    </message>
    <message id="project.action.openFolder">
        <source>Show the Project Folder</source>
        <translation>Показати теку проєкту</translation>
    </message>
    <message id="project.action.openHTTP">
        <source>Open over HTTP</source>
        <translation>Відкрити через HTTP</translation>
    </message>
    <message id="project.action.settings">
        <source>Project Settings</source>
        <translation>Налаштування проєкту</translation>
    </message>
    <message id="project.action.start">
        <source>Start</source>
        <translation>Запустити</translation>
    </message>
    <message id="project.action.stop">
        <source>Stop</source>
        <translation>Зупинити</translation>
    </message>
    <message id="project.builder.database">
        <source>Database</source>
        <translation>База даних</translation>
    </message>
    <message id="project.builder.database.none">
        <source>None</source>
        <translation>Без бази даних</translation>
    </message>
    <message id="project.builder.node">
        <source>Include Node.js</source>
        <translation>Додати Node.js</translation>
    </message>
    <message id="project.builder.php">
        <source>PHP</source>
        <translation>PHP</translation>
    </message>
    <message id="project.builder.webServer">
        <source>Web server</source>
        <translation>Вебсервер</translation>
    </message>
    <message id="project.certificate.success.message">
        <source>Tavolen's local HTTPS certificate is now trusted on this computer. If a browser still warns about the site, restart it.</source>
        <translation>Локальний HTTPS-сертифікат Tavolen тепер довірений на цьому комп’ютері. Якщо браузер досі попереджає про сайт, перезапустіть його.</translation>
    </message>
    <message id="project.certificate.success.title">
        <source>HTTPS Certificate Trusted</source>
        <translation>Сертифікат HTTPS довірений</translation>
    </message>
    <message id="project.create.action">
        <source>Create</source>
        <translation>Створити</translation>
    </message>
    <message id="project.create.details">
        <source>Details</source>
        <translation>Відомості</translation>
    </message>
    <message id="project.create.domain">
        <source>Local domain</source>
        <translation>Локальний домен</translation>
    </message>
    <message id="project.create.environment">
        <source>Environment</source>
        <translation>Середовище</translation>
    </message>
    <message id="project.create.environment.noneAvailable">
        <source>No environment is ready yet. Create one to continue.</source>
        <translation>Жодне середовище ще не готове. Створіть його, щоб продовжити.</translation>
    </message>
    <message id="project.create.error.duplicateDirectory">
        <source>Another project already uses this folder.</source>
        <translation>Цю теку вже використовує інший проєкт.</translation>
    </message>
    <message id="project.create.error.duplicateDomain">
        <source>Another project already uses this domain.</source>
        <translation>Цей домен уже використовує інший проєкт.</translation>
    </message>
    <message id="project.create.error.emptyDomain">
        <source>Enter a local domain.</source>
        <translation>Введіть локальний домен.</translation>
    </message>
    <message id="project.create.error.emptyName">
        <source>Enter a project name.</source>
        <translation>Введіть назву проєкту.</translation>
    </message>
    <message id="project.create.error.environment">
        <source>The selected environment is not available.</source>
        <translation>Вибране середовище недоступне.</translation>
    </message>
    <message id="project.create.error.folder">
        <source>The project folder could not be prepared. Check that it exists and that you can write to it.</source>
        <translation>Не вдалося підготувати теку проєкту. Перевірте, що вона існує і ви можете в неї записувати.</translation>
    </message>
    <message id="project.create.error.generic">
        <source>The project could not be saved. Please try again.</source>
        <translation>Не вдалося зберегти проєкт. Спробуйте ще раз.</translation>
    </message>
    <message id="project.create.error.invalidDomain">
        <source>Enter a valid domain, such as my-site.test.</source>
        <translation>Введіть правильний домен, наприклад my-site.test.</translation>
    </message>
    <message id="project.create.error.title">
        <source>Cannot Create the Project</source>
        <translation>Не вдалося створити проєкт</translation>
    </message>
    <message id="project.create.folder">
        <source>Folder</source>
        <translation>Тека</translation>
    </message>
    <message id="project.create.folder.choose">
        <source>Choose…</source>
        <translation>Вибрати…</translation>
    </message>
    <message id="project.create.folder.none">
        <source>No folder chosen</source>
        <translation>Теку не вибрано</translation>
    </message>
    <message id="project.create.name">
        <source>Name</source>
        <translation>Назва</translation>
    </message>
    <message id="project.create.newAction">
        <source>New Project</source>
        <translation>Новий проєкт</translation>
    </message>
    <message id="project.create.newTitle">
        <source>New Project</source>
        <translation>Новий проєкт</translation>
    </message>
    <message id="project.empty.description">
        <source>Create a project to run a site from a folder on this computer under a local domain of its own.</source>
        <translation>Створіть проєкт, щоб запускати сайт із теки на цьому комп’ютері під власним локальним доменом.</translation>
    </message>
    <message id="project.empty.title">
        <source>No Projects</source>
        <translation>Немає проєктів</translation>
    </message>
    <message id="project.environment.serviceVersion">
        <source>%1 %2</source>
        <translation>%1 %2</translation>
    </message>
    <message id="project.folder.error.notOpened">
        <source>The project folder could not be opened. No file manager or other application on this computer could show it.</source>
        <translation>Не вдалося відкрити теку проєкту. Показати її не змогла жодна програма на цьому комп’ютері, зокрема файловий менеджер.</translation>
    </message>
    <message id="project.folder.error.unavailable">
        <source>The project folder is not available. It may have been moved or deleted.</source>
        <translation>Тека проєкту недоступна. Можливо, її переміщено або видалено.</translation>
    </message>
    <message id="project.lan.addressUnavailable">
        <source>This computer has no name on the local network.</source>
        <translation>Цей комп’ютер не має імені в локальній мережі.</translation>
    </message>
    <message id="project.lan.certificateHint">
        <source>To open the site over HTTPS there, the other device must trust this certificate. Save it where you like or show it in the file manager, send it to the device by any means you use, and install it there.</source>
        <translation>Щоб відкрити сайт через HTTPS, інший пристрій має довіряти цьому сертифікату. Збережіть його або покажіть у файловому менеджері, надішліть на пристрій зручним способом і встановіть там.</translation>
    </message>
    <message id="project.lan.certificateUnavailable">
        <source>The HTTPS certificate is not there yet. Start a project once, then try again.</source>
        <translation>Сертифіката HTTPS ще немає. Запустіть будь-який проєкт, а тоді спробуйте ще раз.</translation>
    </message>
    <message id="project.lan.qrCode">
        <source>QR code of the project's address</source>
        <translation>QR-код адреси проєкту</translation>
    </message>
    <message id="project.lan.revealCertificate">
        <source>Show Certificate</source>
        <translation>Показати сертифікат</translation>
    </message>
    <message id="project.lan.sameNetworkHint">
        <source>Scan the code or open the address on a device connected to the same network.</source>
        <translation>Відскануйте код або відкрийте адресу на пристрої в тій самій мережі.</translation>
    </message>
    <message id="project.lan.saveCertificate">
        <source>Save Certificate As…</source>
        <translation>Зберегти сертифікат як…</translation>
    </message>
    <message id="project.lan.title">
        <source>Open on Another Device</source>
        <translation>Відкрити на іншому пристрої</translation>
    </message>
    <message id="project.lifecycle.error.title">
        <source>Project Error</source>
        <translation>Помилка проєкту</translation>
    </message>
    <message id="project.logs.copy">
        <source>Copy</source>
        <translation>Копіювати</translation>
    </message>
    <message id="project.logs.empty.title">
        <source>No Log Entries</source>
        <translation>Журнал порожній</translation>
    </message>
    <message id="project.logs.error.title">
        <source>Cannot Read the Log</source>
        <translation>Не вдалося прочитати журнал</translation>
    </message>
    <message id="project.logs.error.unreadable">
        <source>The log could not be read.</source>
        <translation>Журнал не вдалося прочитати.</translation>
    </message>
    <message id="project.logs.refresh">
        <source>Refresh</source>
        <translation>Оновити</translation>
    </message>
    <message id="project.logs.service">
        <source>Service</source>
        <translation>Служба</translation>
    </message>
    <message id="project.logs.service.app">
        <source>Application</source>
        <translation>Застосунок</translation>
    </message>
    <message id="project.logs.service.database">
        <source>Database</source>
        <translation>База даних</translation>
    </message>
    <message id="project.logs.service.https">
        <source>HTTPS</source>
        <translation>HTTPS</translation>
    </message>
    <message id="project.logs.service.node">
        <source>Node.js</source>
        <translation>Node.js</translation>
    </message>
    <message id="project.ports.database">
        <source>DB :%1</source>
        <translation>DB :%1</translation>
    </message>
    <message id="project.ports.host">
        <source>:%1</source>
        <translation>:%1</translation>
    </message>
    <message id="project.ports.https">
        <source>🔒 :%1</source>
        <translation>🔒 :%1</translation>
    </message>
    <message id="project.remove.confirmation.action">
        <source>Remove</source>
        <translation>Вилучити</translation>
    </message>
    <message id="project.remove.confirmation.message">
        <source>The project leaves the list, and its containers and their data are deleted. The project folder and its files stay where they are.</source>
        <translation>Проєкт зникне зі списку, а його контейнери та їхні дані буде вилучено. Тека проєкту та її файли залишаться на місці.</translation>
    </message>
    <message id="project.remove.confirmation.title">
        <source>Remove This Project?</source>
        <translation>Вилучити цей проєкт?</translation>
    </message>
    <message id="project.resources.disk">
        <source>Disk space used</source>
        <translation>Зайняте місце на диску</translation>
    </message>
    <message id="project.resources.memory">
        <source>Memory reserved</source>
        <translation>Зарезервована пам’ять</translation>
    </message>
    <message id="project.resources.services">
        <source>Running services</source>
        <translation>Запущені служби</translation>
    </message>
    <message id="project.runtime.tryAgain">
        <source>Try Again</source>
        <translation>Спробувати ще раз</translation>
    </message>
    <message id="project.runtime.unavailable.title">
        <source>Tavolen Runtime is not available</source>
        <translation>Tavolen Runtime недоступний</translation>
    </message>
    <message id="project.settings.domain">
        <source>Local domain</source>
        <translation>Локальний домен</translation>
    </message>
    <message id="project.settings.folder">
        <source>Folder</source>
        <translation>Тека</translation>
    </message>
    <message id="project.settings.lanAccess">
        <source>Allow access from the local network</source>
        <translation>Дозволити доступ із локальної мережі</translation>
    </message>
    <message id="project.settings.name">
        <source>Name</source>
        <translation>Назва</translation>
    </message>
    <message id="project.settings.remove">
        <source>Remove Project</source>
        <translation>Вилучити проєкт</translation>
    </message>
    <message id="project.settings.restartHint">
        <source>Saving restarts the project so that the changes take effect.</source>
        <translation>Після збереження проєкт перезапуститься, щоб зміни набули чинності.</translation>
    </message>
    <message id="project.settings.save">
        <source>Save</source>
        <translation>Зберегти</translation>
    </message>
    <message id="project.settings.saveAndRestart">
        <source>Save and Restart</source>
        <translation>Зберегти й перезапустити</translation>
    </message>
    <message id="project.settings.state">
        <source>State</source>
        <translation>Стан</translation>
    </message>
    <message id="project.settings.stopRequired">
        <source>Stop the project before changing these settings.</source>
        <translation>Зупиніть проєкт, перш ніж змінювати ці налаштування.</translation>
    </message>
    <message id="project.settings.title">
        <source>Project Settings</source>
        <translation>Налаштування проєкту</translation>
    </message>
    <message id="project.settings.waitForProject">
        <source>Wait until the project has finished starting or stopping.</source>
        <translation>Зачекайте, доки проєкт завершить запуск або зупинку.</translation>
    </message>
    <message id="project.state.failed">
        <source>Failed</source>
        <translation>Збій</translation>
    </message>
    <message id="project.state.running">
        <source>Running</source>
        <translation>Працює</translation>
    </message>
    <message id="project.state.starting">
        <source>Starting…</source>
        <translation>Запускається…</translation>
    </message>
    <message id="project.state.stopped">
        <source>Stopped</source>
        <translation>Зупинено</translation>
    </message>
    <message id="project.state.stopping">
        <source>Stopping…</source>
        <translation>Зупиняється…</translation>
    </message>
    <message id="runtime.tavolen.error.notInstalled">
        <source>Tavolen Runtime is not installed.</source>
        <translation>Середовище виконання Tavolen не встановлено.</translation>
    </message>
    <message id="service.apache.name">
        <source>Apache</source>
        <translation>Apache</translation>
    </message>
    <message id="service.mariadb.name">
        <source>MariaDB</source>
        <translation>MariaDB</translation>
    </message>
    <message id="service.mysql.name">
        <source>MySQL</source>
        <translation>MySQL</translation>
    </message>
    <message id="service.nginx.name">
        <source>nginx</source>
        <translation>nginx</translation>
    </message>
    <message id="service.node.name">
        <source>Node.js</source>
        <translation>Node.js</translation>
    </message>
    <message id="service.openLiteSpeed.name">
        <source>OpenLiteSpeed</source>
        <translation>OpenLiteSpeed</translation>
    </message>
    <message id="service.php.name">
        <source>PHP</source>
        <translation>PHP</translation>
    </message>
    <message id="service.postgresql.name">
        <source>PostgreSQL</source>
        <translation>PostgreSQL</translation>
    </message>
    <message id="settings.language">
        <source>Language</source>
        <translation>Мова</translation>
    </message>
    <message id="settings.language.english">
        <source>English</source>
        <translation>English</translation>
    </message>
    <message id="settings.language.interfaceLanguage">
        <source>Interface language</source>
        <translation>Мова інтерфейсу</translation>
    </message>
    <message id="settings.language.system">
        <source>System language</source>
        <translation>Мова системи</translation>
    </message>
    <message id="settings.language.ukrainian">
        <source>Українська</source>
        <translation>Українська</translation>
    </message>
    <message id="settings.startup">
        <source>Startup</source>
        <translation>Запуск</translation>
    </message>
    <message id="settings.startup.approvalRequired">
        <source>Waiting for your approval in the system settings.</source>
        <translation>Очікує вашого схвалення в налаштуваннях системи.</translation>
    </message>
    <message id="settings.startup.launchAtLogin">
        <source>Open Tavolen at login</source>
        <translation>Відкривати Tavolen під час входу в систему</translation>
    </message>
    <message id="settings.startup.openLoginItems">
        <source>Open Startup Settings</source>
        <translation>Відкрити налаштування запуску</translation>
    </message>
    <message id="sidebar.environments">
        <source>Environments</source>
        <translation>Середовища</translation>
    </message>
    <message id="sidebar.projects">
        <source>Projects</source>
        <translation>Проєкти</translation>
    </message>
    <message id="sidebar.settings">
        <source>Settings</source>
        <translation>Налаштування</translation>
    </message>
    <message id="storage.cache.confirm.message">
        <source>Downloaded images, root file-system templates and prepared environments will be removed. Your projects and their databases are kept.</source>
        <translation>Буде вилучено завантажені образи, шаблони кореневих файлових систем і підготовлені середовища. Ваші проєкти та їхні бази даних залишаться.</translation>
    </message>
    <message id="storage.cache.confirm.title">
        <source>Remove the reusable cache?</source>
        <translation>Вилучити кеш?</translation>
    </message>
    <message id="storage.cache.error.inUse">
        <source>The cache is in use. Stop all projects and wait until no environment is being prepared, then try again.</source>
        <translation>Кеш використовується. Зупиніть усі проєкти й дочекайтеся, поки жодне середовище не готуватиметься, а тоді спробуйте ще раз.</translation>
    </message>
    <message id="storage.cache.remove">
        <source>Remove Reusable Cache</source>
        <translation>Вилучити кеш</translation>
    </message>
    <message id="storage.cache.remove.description">
        <source>Removes downloaded images, templates and prepared environments. They are downloaded and prepared again when a project needs them.</source>
        <translation>Вилучає завантажені образи, шаблони та підготовлені середовища. Їх буде завантажено й підготовлено знову, коли вони знадобляться проєкту.</translation>
    </message>
    <message id="storage.categories">
        <source>Categories</source>
        <translation>Категорії</translation>
    </message>
    <message id="storage.cleanup">
        <source>Clean Up</source>
        <translation>Очищення</translation>
    </message>
    <message id="storage.https">
        <source>HTTPS proxy</source>
        <translation>HTTPS-проксі</translation>
    </message>
    <message id="storage.images">
        <source>Images</source>
        <translation>Образи</translation>
    </message>
    <message id="storage.other">
        <source>Runtime and logs</source>
        <translation>Середовище виконання та журнали</translation>
    </message>
    <message id="storage.projects">
        <source>Project leftovers</source>
        <translation>Залишки проєктів</translation>
    </message>
    <message id="storage.projects.remove">
        <source>Remove Project Leftovers</source>
        <translation>Вилучити залишки проєктів</translation>
    </message>
    <message id="storage.projects.remove.description">
        <source>Removes the containers of projects that are no longer in your projects list, with their databases.</source>
        <translation>Вилучає контейнери проєктів, яких більше немає у вашому списку, разом з їхніми базами даних.</translation>
    </message>
    <message id="storage.summary">
        <source>Runtime Storage</source>
        <translation>Сховище середовища виконання</translation>
    </message>
    <message id="storage.templates">
        <source>Templates and environments</source>
        <translation>Шаблони та середовища</translation>
    </message>
    <message id="storage.total">
        <source>Total</source>
        <translation>Усього</translation>
    </message>
</context>
</TS>
