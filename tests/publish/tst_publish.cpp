#include "cataloguetrust.h"
#include "childenvironment.h"
#include "datahome.h"
#include "demofirmware.h"
#include "downloadmanager.h"
#include "httpfileserver.h"
#include "publisher.h"
#include "scramblekey.h"
#include "signingkey.h"
#include "testfiles.h"
#include "versioncomboboxmanagement.h"
#include "versionmodel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int kWaitMs = 10000;

const QString k126 = QStringLiteral("731-001-126-2021-01-22-1628.txt");
const QString k207 = QStringLiteral("731-001-207-2022-01-06-1344.txt");
const QString k208 = QStringLiteral("731-001-208-2022-01-07-1353.txt");

using nvxtest::readFile;
using nvxtest::writeFile;

// Plain firmware named by the rule, in a folder of its own.
void writeInput(const QString &dir, bool withPassword)
{
    writeFile(dir + QLatin1Char('/') + k207, nvx::demo::firmwareImage(1, 207));
    writeFile(dir + QLatin1Char('/') + k126, nvx::demo::firmwareImage(1, 126));
    writeFile(dir + QLatin1Char('/') + k208, nvx::demo::firmwareImage(1, 208));
    if (withPassword)
        writeFile(dir + QLatin1Char('/') + publish::passwordFileName(), nvx::demo::passwordFile());
}

SigningKey devKey()
{
    return SigningKey::fromFile(QStringLiteral(DEV_KEY_DIR "/catalogue-signing-dev.pem"));
}

} // namespace

class PublishTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        nvxtest::useProgramName();
    }

    void devKeyFilesAreOnePair()
    {
        const SigningKey key = devKey();
        QVERIFY(key.isValid());
        bool ok = false;
        const QByteArray published = catalogue::publicKeyFromText(
            QString::fromLatin1(readFile(QStringLiteral(DEV_KEY_DIR "/catalogue-signing-dev.pub.b64"))), &ok);
        QVERIFY(ok);
        QCOMPARE(published, key.publicKey());
    }

    void publishedFolderRoundTripsThroughTheCatalogue()
    {
        QTemporaryDir input;
        QTemporaryDir root;
        QTemporaryDir dataHome;
        nvxtest::useDataHome(dataHome.path());
        writeInput(input.path(), true);
        nvx::HttpFileServer server(root.path());
        QVERIFY(server.listen());
        const QString base = server.baseUrl().toString() + QStringLiteral("/731");
        const QString out = root.filePath(QStringLiteral("731"));

        const SigningKey key = devKey();
        publish::Publication publication;
        QString error;
        QVERIFY2(publish::publishFolder(input.path(), out, base + QLatin1Char('/'), key, &publication, &error),
                 qPrintable(error));
        QCOMPARE(publication.published, (QStringList{k208, k207, k126}));
        QVERIFY(publication.passwordCopied);
        QCOMPARE(readFile(out + QLatin1Char('/') + publish::passwordFileName()), nvx::demo::passwordFile());

        // The catalogue as written: newest first, urls on the base, digests of the stored bytes.
        const QByteArray json = readFile(out + QStringLiteral("/731Versions.json"));
        QVERIFY(catalogue::verifyCatalogueSignature(json, readFile(out + QStringLiteral("/731Versions.json.sig")),
                                                    key.publicKey()));
        const QJsonObject document = QJsonDocument::fromJson(json).object();
        // Signed with the rest: what the program needs to refuse a replay and a wrong password file.
        QVERIFY(QDateTime::fromString(document.value(QStringLiteral("published")).toString(), Qt::ISODate).isValid());
        QCOMPARE(document.value(QStringLiteral("passwordSha256")).toString(),
                 catalogue::sha256Hex(nvx::demo::passwordFile()));
        const QJsonArray versions = document.value(QStringLiteral("versions")).toArray();
        QCOMPARE(versions.size(), 3);
        const QJsonObject first = versions.at(0).toObject();
        QCOMPARE(first.value(QStringLiteral("filename")).toString(), k208);
        QCOMPARE(first.value(QStringLiteral("number")).toString(), QStringLiteral("001.208-2022-01-07-1353"));
        QCOMPARE(first.value(QStringLiteral("date")).toString(), QStringLiteral("2022-01-07T13:53:00.000Z"));
        QCOMPARE(first.value(QStringLiteral("description")).toString(), QStringLiteral("version 1.208"));
        QCOMPARE(first.value(QStringLiteral("url")).toString(), base + QLatin1Char('/') + k208);
        QCOMPARE(first.value(QStringLiteral("sha256")).toString(),
                 catalogue::fileSha256Hex(out + QLatin1Char('/') + k208));
        QCOMPARE(readFile(out + QLatin1Char('/') + k208), bsl::scrambleText(nvx::demo::firmwareImage(1, 208)));

        // The tool's own read-back, and the program's catalogue as a start-up would run it.
        QVERIFY2(publish::readBack(out, base, key.publicKey(), publication.published, &error), qPrintable(error));
        VersionModel model;
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        VersionComboBoxManagement catalogue{QUrl(base)};
        catalogue.setPublicKey(key.publicKey());
        catalogue.refreshValues(&model);
        while (model.rowCount() < 3)
            QVERIFY(inserted.wait(kWaitMs));
        QCOMPARE(model.myData(0, 0).toString(), k208);
        QCOMPARE(model.myData(2, 0).toString(), k126);
        QCOMPARE(bsl::unscrambleText(readFile(model.myData(1, 6).toString())), nvx::demo::firmwareImage(1, 207));
        QCOMPARE(readFile(VersionComboBoxManagement::firmwareDirectory() + QStringLiteral("/731Versions.json")), json);
    }

    void localAddressIsReadBackBeforeAnyServerRuns()
    {
        // The demo publishes for a server on this machine that starts later.
        QTemporaryDir input;
        QTemporaryDir out;
        QTemporaryDir dataHome;
        nvxtest::useDataHome(dataHome.path());
        writeInput(input.path(), true);
        quint16 port = 0;
        {
            nvx::HttpFileServer probe(out.path());
            QVERIFY(probe.listen());
            port = probe.port();
        }
        const QString base = QStringLiteral("http://127.0.0.1:%1/731").arg(port);
        publish::Publication publication;
        QString error;
        QVERIFY2(publish::publishFolder(input.path(), out.path(), base, devKey(), &publication, &error),
                 qPrintable(error));
        QCOMPARE(publication.published, (QStringList{k208, k207, k126}));
    }

    void readBackFindsADamagedPublication_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("firmware replaced after publishing") << "firmware";
        QTest::newRow("catalogue edited after signing") << "catalogue";
        QTest::newRow("signature missing") << "signature";
        QTest::newRow("read back with another key") << "key";
    }

    void readBackFindsADamagedPublication()
    {
        QFETCH(QString, damage);
        QTemporaryDir input;
        QTemporaryDir out;
        writeInput(input.path(), false);
        const QString base = QStringLiteral("http://firmware.ostrel.example/731");
        const SigningKey key = devKey();
        publish::Publication publication;
        QString error;
        QVERIFY2(publish::publishFolder(input.path(), out.path(), base, key, &publication, &error), qPrintable(error));
        QVERIFY2(publish::readBack(out.path(), base, key.publicKey(), publication.published, &error),
                 qPrintable(error));

        QByteArray publicKey = key.publicKey();
        if (damage == QLatin1String("firmware")) {
            writeFile(out.filePath(k207), bsl::scrambleText(nvx::demo::firmwareImage(1, 99)));
        } else if (damage == QLatin1String("catalogue")) {
            QByteArray json = readFile(out.filePath(QStringLiteral("731Versions.json")));
            json.replace("version 1.126", "version 1.127");
            writeFile(out.filePath(QStringLiteral("731Versions.json")), json);
        } else if (damage == QLatin1String("signature")) {
            QVERIFY(QFile::remove(out.filePath(QStringLiteral("731Versions.json.sig"))));
        } else {
            publicKey = SigningKey::generate().publicKey();
        }
        error.clear();
        QVERIFY(!publish::readBack(out.path(), base, publicKey, publication.published, &error));
        QVERIFY(!error.isEmpty());
    }

    void firmwareNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("number"); // empty: not named by the rule
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("description");
        QTest::newRow("published version") << k126 << "001.126-2021-01-22-1628" << "2021-01-22T16:28:00.000Z"
                                           << "version 1.126";
        QTest::newRow("major without leading zeros") << "731-010-005-2024-02-29-0905.txt" << "010.005-2024-02-29-0905"
                                                     << "2024-02-29T09:05:00.000Z" << "version 10.005";
        QTest::newRow("two-digit major") << "731-01-126-2021-01-22-1628.txt" << "" << "" << "";
        QTest::newRow("no such day") << "731-001-126-2021-02-30-1628.txt" << "" << "" << "";
        QTest::newRow("no such minute") << "731-001-126-2021-01-22-1660.txt" << "" << "" << "";
        QTest::newRow("other product") << "732-001-126-2021-01-22-1628.txt" << "" << "" << "";
        QTest::newRow("other extension") << "731-001-126-2021-01-22-1628.TXT" << "" << "" << "";
        QTest::newRow("password file") << "731-0-00-2019-01-01-1200.txt" << "" << "" << "";
    }

    void firmwareNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, number);
        QFETCH(QString, date);
        QFETCH(QString, description);
        publish::FirmwareName parsed;
        QCOMPARE(publish::parseFirmwareName(name, &parsed), !number.isEmpty());
        if (number.isEmpty())
            return;
        QCOMPARE(parsed.number, number);
        QCOMPARE(parsed.date, date);
        QCOMPARE(parsed.description, description);
    }

    void refusedInputsWriteNothing_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("baseUrl");
        const QString base = QStringLiteral("http://firmware.ostrel.example/731");
        const QByteArray good = nvx::demo::firmwareImage(1, 209);
        QTest::newRow("name off the rule") << "731-1-209-2022-02-01-1000.txt" << good << base;
        QTest::newRow("already scrambled") << "731-001-209-2022-02-01-1000.txt" << bsl::scrambleText(good) << base;
        QTest::newRow("error page") << "731-001-209-2022-02-01-1000.txt" << QByteArray("<html>404</html>\n") << base;
        QTest::newRow("cut short") << "731-001-209-2022-02-01-1000.txt" << good.left(good.size() / 2) << base;
        QTest::newRow("not an http base") << "731-001-209-2022-02-01-1000.txt" << good << "ftp://host/731";
        QTest::newRow("no firmware at all") << QString() << QByteArray() << base;
    }

    void refusedInputsWriteNothing()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        QFETCH(QString, baseUrl);
        QTemporaryDir input;
        QTemporaryDir out;
        writeFile(input.filePath(publish::passwordFileName()), nvx::demo::passwordFile());
        if (!fileName.isEmpty()) {
            writeFile(input.filePath(k208), nvx::demo::firmwareImage(1, 208));
            writeFile(input.filePath(fileName), content);
        }
        QString error;
        QVERIFY(!publish::publishFolder(input.path(), out.path(), baseUrl, devKey(), nullptr, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(QDir(out.path()).entryList(QDir::Files), QStringList());
    }

    void keys()
    {
        QTemporaryDir dir;
        // 32 raw bytes are a private key as well as PEM is.
        const QByteArray raw = QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
        writeFile(dir.filePath(QStringLiteral("raw.key")), raw);
        QString error;
        const SigningKey fromRaw = SigningKey::fromFile(dir.filePath(QStringLiteral("raw.key")), &error);
        QVERIFY2(fromRaw.isValid(), qPrintable(error));
        // The public key of this private key, from the Ed25519 paper's first test vector.
        QCOMPARE(fromRaw.publicKey().toHex(),
                 QByteArray("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
        QVERIFY(catalogue::verifyCatalogueSignature("data", catalogue::signatureFileText(fromRaw.sign("data")),
                                                    fromRaw.publicKey()));

        writeFile(dir.filePath(QStringLiteral("bad.key")), "-----BEGIN PRIVATE KEY-----\nnonsense\n");
        QVERIFY(!SigningKey::fromFile(dir.filePath(QStringLiteral("bad.key")), &error).isValid());
        QVERIFY(!SigningKey::fromFile(dir.filePath(QStringLiteral("absent.key")), &error).isValid());
        QVERIFY(!SigningKey::fromRaw(raw.left(31), &error).isValid());
    }

    void publicKeyText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("bytes");
        const QByteArray raw(32, '\x5a');
        QTest::newRow("base64") << QString::fromLatin1(raw.toBase64()) << true << 32;
        QTest::newRow("hex") << QString::fromLatin1(raw.toHex()) << true << 32;
        QTest::newRow("empty: no key") << QString() << true << 0;
        QTest::newRow("31 bytes") << QString::fromLatin1(raw.left(31).toBase64()) << false << 0;
        QTest::newRow("not base64") << QStringLiteral("!!!!") << false << 0;
    }

    void publicKeyText()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, bytes);
        bool parsed = !ok;
        QCOMPARE(catalogue::publicKeyFromText(text, &parsed).size(), bytes);
        QCOMPARE(parsed, ok);
    }

    // The demo server's content as the demo run makes it.
    void programPublishesTheDemoFirmware()
    {
        QTemporaryDir input;
        QTemporaryDir out;
        QCOMPARE(nvxtest::runChild(QStringLiteral(MAKE_DEMO_PROGRAM), {QStringLiteral("--firmware-only"), input.path()}), 0);
        QCOMPARE(QDir(input.path()).entryList(QDir::Files).size(), nvx::demo::demoVersions().size() + 1);
        const QString key = QStringLiteral(DEV_KEY_DIR "/catalogue-signing-dev.pem");
        QProcess tool;
        tool.setProcessEnvironment(nvxtest::childEnvironment());
        tool.start(QStringLiteral(PUBLISH_PROGRAM),
                   {QStringLiteral("--input"), input.path(), QStringLiteral("--output"), out.path(),
                    QStringLiteral("--base-url"), QStringLiteral("http://firmware.ostrel.example/731"),
                    QStringLiteral("--key"), key});
        QVERIFY(tool.waitForFinished(30000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        QVERIFY(QFile::exists(out.filePath(QStringLiteral("731Versions.json.sig"))));

        QCOMPARE(nvxtest::runChild(QStringLiteral(PUBLISH_PROGRAM), {QStringLiteral("--input"), input.path()}), 2);
    }
};

QTEST_GUILESS_MAIN(PublishTest)
#include "tst_publish.moc"
