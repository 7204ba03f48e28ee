// read_nupkg <file.nupkg>: what NuGet's reader makes of a package, one fact a
// line ("id ...", "version ...", "file ..." for each file in name order);
// status 1 with NuGet's message when it cannot read it.
using System;
using System.Linq;
using NuGet.Packaging;

if (args.Length != 1)
{
    Console.Error.WriteLine("usage: read_nupkg <file.nupkg>");
    return 2;
}
try
{
    using var reader = new PackageArchiveReader(args[0]);
    var identity = reader.GetIdentity();
    Console.WriteLine($"id {identity.Id}");
    Console.WriteLine($"version {identity.Version.ToNormalizedString()}");
    var nuspec = reader.NuspecReader;
    Console.WriteLine($"authors {nuspec.GetAuthors()}");
    Console.WriteLine($"license {nuspec.GetLicenseMetadata()?.License}");
    foreach (var file in reader.GetFiles().OrderBy(f => f, StringComparer.Ordinal))
    {
        Console.WriteLine($"file {file}");
    }
    return 0;
}
catch (Exception e)
{
    Console.Error.WriteLine($"read_nupkg: NuGet cannot read {args[0]}: {e.Message}");
    return 1;
}
